// lumvex.common_utils.run_recorder: the caller's arrays as the recorder reads them.
//
// Arrays come from callers, and a caller's array may disagree with itself or
// with the run. Shapes are read with checked conversions and compared with what
// the run needs before anything is indexed; object arrays are read cell by cell
// only when their cells are their own.
#pragma once

#include "run_recorder.hpp"

#include <string>
#include <vector>

namespace lumvex::common_utils::run_recorder {

// x.shape as non-negative lengths; TypeError naming `what` when x has no shape.
std::vector<Py_ssize_t> shape_of(nb::handle x, const char *what);
// ValueError "<what>: expected <expected>, got shape (...)".
[[noreturn]] void shape_error(const char *what, const std::string &expected, const std::vector<Py_ssize_t> &got);
// The (rows, columns) of a 2-D array that has at least `rows` rows and `cols`
// columns; ValueError naming `expected` otherwise.
struct Extent2 {
    Py_ssize_t rows, cols;
};
Extent2 require_matrix(nb::handle x, const char *what, Py_ssize_t rows, Py_ssize_t cols, const std::string &expected);
// ValueError naming `expected` unless x has exactly the shape (rows, cols).
void require_shape(nb::handle x, const char *what, Py_ssize_t rows, Py_ssize_t cols, const std::string &expected);

// A numpy array of objects holds pointers, and numpy (or the grid below) reads
// them as objects: refuses, with ValueError naming `what`, an object array whose
// cells lie in memory it does not own (an array made over a foreign buffer,
// whose bytes could be any address) or outside the block that holds them.
// Returns whether `x` is a numpy array of objects (then safe to read).
bool check_object_cells(nb::handle x, const char *what);

// The cells of a 2-D object array: through its buffer when it is a numpy object
// array whose cells are its own, by indexing otherwise. Every position is
// checked against the array's own shape.
//
// Python code that runs between two reads or writes (a cell's __eq__, __hash__
// or __del__, a record's method, the module's replaceable numpy) may resize the
// array in place (ndarray.resize(..., refcheck=False)), which moves or frees its
// memory. So no pointer into the array outlives one pass: a pass takes the
// buffer, reads or writes cells with no Python code in between, and gives the
// buffer back; what a write replaces is let go only after that. Reads hand out
// references that native code owns.
class ObjectGrid {
public:
    ObjectGrid(nb::handle array, bool writable, const char *what);
    // The shape when the grid was made (a later pass checks against its own).
    Py_ssize_t rows() const { return rows_; }
    Py_ssize_t cols() const { return cols_; }
    nb::object get(Py_ssize_t r, Py_ssize_t c) const;
    bool is_none(Py_ssize_t r, Py_ssize_t c) const { return get(r, c).is_none(); }
    // Cells `c` of rows 0 .. rows() - 1, and cells 0 .. width - 1 of row `r`,
    // each read in one pass.
    std::vector<nb::object> column(Py_ssize_t c) const;
    std::vector<nb::object> row(Py_ssize_t r, Py_ssize_t width) const;
    void set(Py_ssize_t r, Py_ssize_t c, nb::handle value);
    // Many cells written in one pass.
    struct Cell {
        Py_ssize_t r, c;
        nb::object value;
    };
    void set_all(const std::vector<Cell> &cells);

private:
    // Takes the buffer for one pass; false when the array is read by indexing.
    bool take(BufferView &view) const;

    nb::object array_;
    bool direct_ = false, writable_ = false;
    Py_ssize_t rows_ = 0, cols_ = 0;
};

// A numeric array read as plain numbers: one tolist() for the whole array, then
// items by position. A position the lists do not hold is asked of the array
// itself, so it fails with the array's own error.
class Numbers {
public:
    explicit Numbers(nb::handle array);
    nb::object at(Py_ssize_t i) const;                // array[i] of a 1-D array
    nb::object at(Py_ssize_t r, Py_ssize_t c) const;  // array[r, c] of a 2-D array

private:
    nb::object array_, lists_;
};

}  // namespace lumvex::common_utils::run_recorder
