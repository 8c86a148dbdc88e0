"""Child-interpreter sources shared by the tables of the Keras modules' graph functions (keras_augment,
keras_criteria): the lock a graph function takes when it is called must be free again after a failed call."""

# A call whose arguments do not bind (`mistaken`), then the right one (`right`) from another thread, which
# waits forever if the mistaken call kept the graph function's lock; the case's timeout ends it then.
MISTAKEN_THEN_THREAD = """import threading
f = %(make)s
try:
    %(mistaken)s
except TypeError:
    pass
else:
    raise AssertionError("the mistaken call returned")
t = threading.Thread(target=lambda: %(right)s)
t.start()
t.join()"""

# `outer` traces a graph function whose trace calls the module's `callee`, replaced here by a function that
# calls the same graph function again (`inner`), which fails in its body; the outer call must return, and
# then run in another thread.
REENTERED = """import threading
original = %(module)s.%(callee)s
entered = []
def reentering(*args):
    if not entered:
        entered.append(1)
        try:
            %(inner)s
        except (TypeError, ValueError):
            pass
    return original(*args)
%(module)s.%(callee)s = reentering
try:
    %(outer)s
finally:
    %(module)s.%(callee)s = original
assert entered
t = threading.Thread(target=lambda: %(outer)s)
t.start()
t.join()"""
