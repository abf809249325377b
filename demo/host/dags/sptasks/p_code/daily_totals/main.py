"""Daily totals (PySpark): rows and amount per flag of the day's query export.

The one argument is the Base64 of a JSON object: ``input`` (a CSV file or folder) and ``output``
(a folder), both relative to the shared volume, which is the folder three levels above this
file's folder (the code lies at ``<volume>/code/<date>/<hex>/main.py``).
"""
import base64
import json
import pathlib
import sys

from pyspark.sql import SparkSession, functions as F

from totals import totals


def main():
    params = json.loads(base64.b64decode(sys.argv[1]).decode("utf-8"))
    volume = pathlib.Path(__file__).resolve().parents[3]
    spark = SparkSession.builder.appName("daily_totals").getOrCreate()
    rows = (spark.read
            .csv(str(volume / params["input"]), header=True, multiLine=True, escape='"', lineSep="\n")
            .withColumn("amount", F.col("amount").cast("double")))
    result = totals(rows)
    result.coalesce(1).write.mode("overwrite").csv(str(volume / params["output"]), header=True)
    print("daily totals:", [r.asDict() for r in result.collect()])
    spark.stop()


if __name__ == "__main__":
    main()
