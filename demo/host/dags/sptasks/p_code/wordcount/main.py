"""Word count over the day's event texts (PySpark)."""
import base64
import json
import sys

from pyspark.sql import SparkSession


def main():
    params = json.loads(base64.b64decode(sys.argv[1]).decode()) if len(sys.argv) > 1 else {}
    spark = SparkSession.builder.appName("wordcount").getOrCreate()
    lines = spark.read.text(params.get("input", "oss://demo/events/"))
    counts = lines.rdd.flatMap(lambda r: r.value.split()).map(lambda w: (w, 1)).reduceByKey(lambda a, b: a + b)
    counts.toDF(["word", "n"]).write.mode("overwrite").csv(params.get("output", "oss://demo/wordcount/"))
    spark.stop()


if __name__ == "__main__":
    main()
