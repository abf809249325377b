from pyspark.sql import functions as F


def totals(rows):
    return (rows.groupBy("flag")
            .agg(F.count("*").alias("rows"), F.round(F.sum("amount"), 2).alias("amount"))
            .orderBy("flag"))
