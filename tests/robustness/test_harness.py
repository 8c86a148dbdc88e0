"""The harness itself: memory a case takes past the cap, a case that hangs, and what each outcome says."""

from robustness.harness import Case, describe, run_table, time_scale, under_sanitizer

SETUP = "import numpy as np"


def test_a_huge_allocation_ends_as_memory_error_in_its_child():
    # 8 GiB that are never touched: without the cap the allocation would succeed
    # and the case return.
    cases = [
        Case("huge", "np.empty(8 << 30, np.uint8)"),
        Case("after it", "x = np.ones(1000)", returns="ok"),
    ]
    outcomes = run_table(SETUP, cases, memory_mb=2048)
    assert outcomes[0]["ok"] is False and outcomes[0]["out_of_memory"] is True
    assert "MemoryError" in outcomes[0]["type"]
    assert describe(cases[0], outcomes[0]).startswith("huge: ran out of memory in its child")
    # The child survives it and goes on with the table.
    assert outcomes[1] == {"i": 1, "ok": True}


def test_memory_taken_bit_by_bit_stops_at_the_cap():
    # 64 MiB at a time, each touched, up to 3 GiB: the cap of 1 GiB ends it early.
    code = "chunks = []\nfor _ in range(48):\n    chunks.append(np.ones(1 << 23))"
    cases = [Case("grows", code), Case("after it", "x = 1", returns="ok")]
    outcomes = run_table(SETUP, cases, memory_mb=1024)
    if under_sanitizer():
        # The sanitizer stops the child when its resident memory passes the cap.
        assert outcomes[0]["crashed"] == "passed the memory limit of 1024 MiB"
    else:
        assert outcomes[0]["out_of_memory"] is True
    assert outcomes[1]["ok"] is True


def test_a_case_that_hangs_times_out_and_the_table_goes_on():
    cases = [
        Case("hangs", "import time\ntime.sleep(600)", timeout=1.0),
        Case("after it", "x = 1", returns="ok"),
    ]
    outcomes = run_table(SETUP, cases)
    assert outcomes[0]["crashed"] == "timed out"
    assert "time.sleep" in outcomes[0]["stderr"] or "<case 0>" in outcomes[0]["stderr"]
    assert describe(cases[0], outcomes[0]).startswith("hangs: timed out (%.0f s)" % time_scale())
    assert outcomes[1]["ok"] is True


def test_a_crash_is_named_by_its_signal():
    cases = [Case("aborts", "import os\nos.abort()"), Case("after it", "x = 1", returns="ok")]
    outcomes = run_table(SETUP, cases)
    assert outcomes[0]["crashed"] == "SIGABRT"
    assert outcomes[1]["ok"] is True
