"""Prints pip constraints that pin every runtime dependency of pyproject.toml to its floor."""
import pathlib
import re
import sys

text = (pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml").read_text()
deps = re.search(r"^dependencies = \[(.*?)^\]", text, re.S | re.M).group(1)
for spec in re.findall(r'"([^"]+)"', deps):
    name, floor = re.match(r"([A-Za-z0-9_.\-]+)(?:\[.*?\])?.*?>=([^,;\s]+)", spec).groups()
    print(f"{name}=={floor}")
# the oldest pandas was built against numpy 1.x
print("numpy<2")

