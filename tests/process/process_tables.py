"""The process tests' tables, as CTest runs them (tests/CMakeLists.txt runs
this as it configures): a line for each table the configuration runs,
<concern>.<table>, the method test_<table> of Tables in
tests/process/process_<concern>_test.py that the configuration's environment (the
process tests' own: RDISCLM_WINE, RDISCLM_LIBFAKETIME, ...) does not skip,
with " waiting" after it where the table is marked as waiting on the real
clock (process_harness.waits_on_the_real_clock)."""

import glob
import importlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

for path in sorted(glob.glob(os.path.join(HERE, "process_*_test.py"))):
    concern = os.path.basename(path)[len("process_"):-len("_test.py")]
    tables = importlib.import_module(f"process_{concern}_test").Tables
    if getattr(tables, "__unittest_skip__", False):
        continue
    for name, method in vars(tables).items():
        if name.startswith("test_") and not getattr(method, "__unittest_skip__", False):
            print(f"{concern}.{name[len('test_'):]}" + (" waiting" if getattr(method, "waits_on_the_real_clock", False)
                                                      else ""))
