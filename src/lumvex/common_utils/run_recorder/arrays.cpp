// lumvex.common_utils.run_recorder: the caller's values and arrays as the recorder reads them.
#include "arrays.hpp"
#include "run_types.hpp"

namespace lumvex::common_utils::run_recorder {

// Each item is borrowed into an owning object, so the vector keeps the items alive after the
// iterator has moved on. There is no upper limit here: input of unknown length belongs in
// collect_at_most or collect_sized.
std::vector<nb::object> collect(nb::handle iterable) {
    std::vector<nb::object> out;
    for (nb::handle h : iterable) out.push_back(nb::borrow(h));
    return out;
}

// Asks for an iterator and drops it at once, so no item is consumed here. Only a TypeError is
// reworded into the message with `what` and `expected`; any other error raised by the value's own
// __iter__ passes through unchanged.
void require_iterable(nb::handle value, const char *what, const std::string &expected) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (it) {
        Py_DECREF(it);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    // Takes the pending error out of the interpreter, so the new TypeError can be built with no
    // error set and then chained to the old one.
    nb::python_error e;
    nb::object error = nb::handle(PyExc_TypeError)(
        text(std::string(what) + ": expected " + expected + ", got " + native::type_name(value)));
    raise_from(error, e);
}

std::vector<nb::object> collect_at_most(nb::handle iterable, size_t limit) {
    std::vector<nb::object> out;
    // The limit is tested after an item is added, so without this return a limit of 0 would never
    // match and the loop would run to the end of the iterable.
    if (limit == 0) return out;
    for (nb::handle h : iterable) {
        out.push_back(nb::borrow(h));
        // Stops before asking for another item, so an endless iterator is fine: a limit of 3 pulls
        // three items and no fourth.
        if (out.size() == limit) break;
    }
    return out;
}

std::vector<nb::object> collect_sized(nb::handle sized, const char *what) {
    size_t n = static_cast<size_t>(length(sized));
    // One item beyond len() is enough to show a mismatch without reading on. With len() 3, at most
    // 4 items are read: 4 is reported as "more", 2 as "2".
    std::vector<nb::object> out = collect_at_most(sized, n + 1);
    if (out.size() != n)
        raise(PyExc_ValueError, std::string(what) + ": len() gives " + std::to_string(n) + " but iterating gives " +
                                    (out.size() > n ? "more" : std::to_string(out.size())));
    return out;
}

std::vector<Py_ssize_t> shape_of(nb::handle x, const char *what) {
    nb::object shape = getattr_or_none(x, nb::str("shape"));
    if (shape.is_none())
        raise(PyExc_TypeError, std::string(what) + " must be an array with a shape, not " + native::type_name(x));
    // No array has more axes than numpy's limit; a shape that goes on is refused
    // there instead of being read without end.
    constexpr size_t kMostAxes = 64;
    std::vector<Py_ssize_t> lengths;
    for (nb::handle n : shape) {
        // Tested before the push, so 64 axes pass and a 65th raises.
        if (lengths.size() == kMostAxes)
            raise(PyExc_ValueError, std::string(what) + ": expected at most 64 axes in its shape");
        lengths.push_back(to_size(n, "an axis length"));
    }
    return lengths;
}

void shape_error(const char *what, const std::string &expected, const std::vector<Py_ssize_t> &got) {
    raise(PyExc_ValueError, std::string(what) + ": expected " + expected + ", got shape " + shape_text(got));
}

// `rows` and `cols` are minimums, unlike in require_shape, where they must match exactly. The axis
// count is tested first because shape[0] and shape[1] exist only for two axes. The real extent is
// returned.
Extent2 require_matrix(nb::handle x, const char *what, Py_ssize_t rows, Py_ssize_t cols, const std::string &expected) {
    std::vector<Py_ssize_t> shape = shape_of(x, what);
    if (shape.size() != 2 || shape[0] < rows || shape[1] < cols) shape_error(what, expected, shape);
    return {shape[0], shape[1]};
}

// Spare labels are accepted; only too few raise. For 4 columns, 4 or 6 labels pass and 3 do not.
void require_labels_for(Py_ssize_t labels, const char *list_name, Py_ssize_t columns, const char *what) {
    if (labels < columns) raise(PyExc_ValueError, fewer_labels_text(labels, list_name, columns, what));
}

void require_shape(nb::handle x, const char *what, Py_ssize_t rows, Py_ssize_t cols, const std::string &expected) {
    std::vector<Py_ssize_t> shape = shape_of(x, what);
    if (shape != std::vector<Py_ssize_t>{rows, cols}) shape_error(what, expected, shape);
}

// ---- object arrays ----

namespace {

[[noreturn]] void refuse_cells(const char *what, const std::string &why) {
    raise(PyExc_ValueError, std::string(what) + ": an array of objects must hold its own cells; " + why);
}

// What numpy itself says of an array, past any property a subclass puts over it.
nb::object real_attr(nb::handle ndarray, nb::handle array, const char *name) {
    // Fetches the descriptor from ndarray itself and binds it to this array by hand, so an
    // attribute of the same name in a subclass is not consulted.
    return ndarray.attr(name).attr("__get__")(array);
}

// Address of the first cell and byte strides, from the array's interface.
struct Layout {
    Py_ssize_t data = 0, itemsize = 0;
    std::vector<Py_ssize_t> shape, strides;
};

Layout layout_of(nb::handle ndarray, nb::handle array) {
    Layout l;
    nb::object iface = real_attr(ndarray, array, "__array_interface__");
    l.data = to_ssize(getitem(getitem(iface, nb::str("data")), 0));
    l.itemsize = to_ssize(real_attr(ndarray, array, "itemsize"));
    for (const nb::object &n : collect(getitem(iface, nb::str("shape"))))
        l.shape.push_back(to_size(n, "an axis length"));
    nb::object strides = getitem(iface, nb::str("strides"));
    if (strides.is_none()) {
        // C-contiguous: each axis steps over the axes after it.
        l.strides.assign(l.shape.size(), l.itemsize);
        // Runs from the last axis back, since each stride needs the one after it. Shape (2, 3)
        // with 8-byte items starts as {8, 8} and becomes {24, 8}. With no axes or one, the body
        // never runs.
        for (size_t a = l.shape.size(); a-- > 1;) l.strides[a - 1] = l.strides[a] * l.shape[a];
    } else {
        for (const nb::object &s : collect(strides)) l.strides.push_back(to_ssize(s));
    }
    return l;
}

// Do the cells of `view` start on the owner's grid of `step` bytes (each cell
// a whole object pointer of the owner)?
bool cells_aligned(const Layout &view, Py_ssize_t owner_data, Py_ssize_t step) {
    if (step <= 0 || view.strides.size() != view.shape.size()) return false;
    long long offset = 0;
    if (__builtin_sub_overflow((long long)view.data, (long long)owner_data, &offset) || offset % step != 0)
        return false;
    for (Py_ssize_t stride : view.strides)
        if (stride % step != 0) return false;
    return true;
}

// Do the cells of `view` lie inside the `size` bytes at `owner_data`?
bool cells_inside(const Layout &view, Py_ssize_t owner_data, Py_ssize_t size) {
    long long lo = 0;
    if (__builtin_sub_overflow((long long)view.data, (long long)owner_data, &lo)) return false;
    long long hi = lo;
    for (size_t a = 0; a < view.shape.size(); ++a) {
        if (view.shape[a] == 0) return true;  // no cells at all
        long long reach = 0;
        if (__builtin_mul_overflow((long long)(view.shape[a] - 1), (long long)view.strides[a], &reach)) return false;
        if (reach < 0 ? __builtin_add_overflow(lo, reach, &lo) : __builtin_add_overflow(hi, reach, &hi)) return false;
    }
    return lo >= 0 && hi <= (long long)size - view.itemsize;
}

}  // namespace

// Returns false when x is no ndarray or its dtype holds no objects, and true only once every check
// on its memory has passed; a failed check raises. Object cells are pointers, so reading them from
// memory that held anything else would treat plain bytes as addresses.
bool check_object_cells(nb::handle x, const char *what) {
    nb::object ndarray = own("np").attr("ndarray");
    if (!is_instance(x, ndarray)) return false;
    nb::object dtype = real_attr(ndarray, x, "dtype");
    if (!truthy(dtype.attr("hasobject"))) return false;
    // The array that owns the memory: views name it as their base.
    nb::object owner = nb::borrow(x);
    // Follows views of views down to the array with no base. A base of another kind ends the
    // search with an error, as its item type cannot be compared.
    for (;;) {
        nb::object base = real_attr(ndarray, owner, "base");
        if (base.is_none()) break;
        if (!is_instance(base, ndarray)) refuse_cells(what, "its cells lie in a " + native::type_name(base));
        owner = base;
    }
    nb::object owner_dtype = real_attr(ndarray, owner, "dtype");
    if (!truthy(owner_dtype.attr("hasobject")))
        refuse_cells(what, "its cells lie in an array of " + native::str(owner_dtype.attr("name")));
    // Having objects in both dtypes is not enough: a record with an object field also has them,
    // but at other positions.
    if (!equal(owner_dtype, dtype)) refuse_cells(what, "its cells are a view of another item type");
    Layout view = layout_of(ndarray, x), held = layout_of(ndarray, owner);
    Py_ssize_t size = to_ssize(real_attr(ndarray, owner, "nbytes"));
    if (!cells_aligned(view, held.data, held.itemsize))
        refuse_cells(what, "its cells do not fall on the objects of the array that holds them");
    if (!cells_inside(view, held.data, size)) refuse_cells(what, "its cells reach outside the memory that holds them");
    return true;
}

// ---- grid of object cells ----

ObjectGrid::ObjectGrid(nb::handle array, bool writable, const char *what)
    : array_(nb::borrow(array)), writable_(writable) {
    // Must be set before take() is called, which tries the buffer only when direct_ is true.
    direct_ = check_object_cells(array, what);
    BufferView view;
    if (take(view)) {
        rows_ = view.shape(0);
        cols_ = view.shape(1);
        return;
    }
    // From here on every access goes through the array's own indexing, and the size comes from its
    // shape instead of the buffer.
    direct_ = false;
    std::vector<Py_ssize_t> shape = shape_of(array, what);
    if (shape.size() != 2) shape_error(what, "a 2-D table", shape);
    rows_ = shape[0];
    cols_ = shape[1];
}

// Called anew for each access, so no buffer stays held between calls. On failure the view is
// released, even if it was acquired but had the wrong axes or item format, and the caller falls
// back to indexing.
bool ObjectGrid::take(BufferView &view) const {
    int flags = PyBUF_FORMAT | PyBUF_STRIDES | (writable_ ? PyBUF_WRITABLE : 0);
    if (direct_ && view.try_acquire(array_, flags) && view.ndim() == 2 && holds_objects(view)) return true;
    view.release();
    return false;
}

nb::object ObjectGrid::get(Py_ssize_t r, Py_ssize_t c) const {
    BufferView view;
    if (take(view)) return object_item(view, {r, c});
    return getitem(array_, nb::make_tuple(r, c));
}

std::vector<nb::object> ObjectGrid::column(Py_ssize_t c) const {
    std::vector<nb::object> cells;
    cells.reserve(static_cast<size_t>(rows_));
    BufferView view;
    if (take(view)) {
        for (Py_ssize_t r = 0; r < rows_; ++r) cells.push_back(object_item(view, {r, c}));
    } else {
        for (Py_ssize_t r = 0; r < rows_; ++r) cells.push_back(getitem(array_, nb::make_tuple(r, c)));
    }
    return cells;
}

// Reads columns 0 to width - 1, so a caller can ask for just the leading part of a row.
std::vector<nb::object> ObjectGrid::row(Py_ssize_t r, Py_ssize_t width) const {
    std::vector<nb::object> cells;
    cells.reserve(static_cast<size_t>(width));
    BufferView view;
    if (take(view)) {
        for (Py_ssize_t c = 0; c < width; ++c) cells.push_back(object_item(view, {r, c}));
    } else {
        for (Py_ssize_t c = 0; c < width; ++c) cells.push_back(getitem(array_, nb::make_tuple(r, c)));
    }
    return cells;
}

void ObjectGrid::set(Py_ssize_t r, Py_ssize_t c, nb::handle value) { set_all({{r, c, nb::borrow(value)}}); }

void ObjectGrid::set_all(const std::vector<Cell> &cells) {
    // Declared before the view, so released after it: dropping what the cells
    // held may run Python code (a __del__), which must find the buffer given back.
    std::vector<nb::object> replaced;
    BufferView view;
    if (!take(view)) {
        for (const Cell &cell : cells) setitem(array_, nb::make_tuple(cell.r, cell.c), cell.value);
        return;
    }
    // Reachable when the grid was made without `writable`, since take() then does not ask for a
    // writable buffer. Raised before any cell has changed.
    if (view.readonly()) raise(PyExc_ValueError, "assignment destination is read-only");
    // Reserving first means the push_back below cannot reallocate and throw midway, when a cell's
    // reference has been taken over but the slot still points at the object.
    replaced.reserve(cells.size());
    for (const Cell &cell : cells) {
        PyObject **slot = static_cast<PyObject **>(view.item({cell.r, cell.c}));
        // The slot's own reference moves into `replaced` with no count change, and the slot then
        // gets a new reference to the value. A cell listed twice stays balanced: the second pass
        // takes over what the first stored.
        replaced.push_back(nb::steal(*slot));
        *slot = Py_NewRef(cell.value.ptr());
    }
}

// ---- numbers ----

Numbers::Numbers(nb::handle array) : array_(nb::borrow(array)), lists_(array_.attr("tolist")()) {}

nb::object Numbers::at(Py_ssize_t i) const {
    // tolist() of an array without axes gives a bare value, hence the list check. Negative or too
    // large indexes skip the unchecked list macros and go to the array's own indexing, which
    // decides what they mean.
    if (PyList_Check(lists_.ptr()) && i >= 0 && i < PyList_GET_SIZE(lists_.ptr()))
        return nb::borrow(PyList_GET_ITEM(lists_.ptr(), i));
    return getitem(array_, i).attr("tolist")();
}

nb::object Numbers::at(Py_ssize_t r, Py_ssize_t c) const {
    if (PyList_Check(lists_.ptr()) && r >= 0 && r < PyList_GET_SIZE(lists_.ptr())) {
        PyObject *row = PyList_GET_ITEM(lists_.ptr(), r);
        // The row is checked as well, because a one-axis array gives a flat list whose items are
        // numbers, not rows.
        if (PyList_Check(row) && c >= 0 && c < PyList_GET_SIZE(row)) return nb::borrow(PyList_GET_ITEM(row, c));
    }
    return getitem(array_, nb::make_tuple(r, c)).attr("tolist")();
}

}  // namespace lumvex::common_utils::run_recorder
