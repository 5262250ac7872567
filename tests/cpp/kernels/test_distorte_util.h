// Fixtures shared by the resampling and deformation tests of this folder.
#pragma once

#include <cmath>
#include <cstring>
#include <functional>

#include "foundation/all_deall.h"
#include "kernels/FFT3Tomo.h"

namespace distorte_test {

// Owned Tom_Real matrix: an AmallocArray (contiguous rows) or, with fft set,
// a padded FFT matrix of the same logical size (rows longer than cols).
class Mat {
public:
    Mat(int rows, int cols, bool fft = false) : rows_(rows), cols_(cols) {
        m_ = fft ? fftw_alloc2D(cols, rows)
                 : static_cast<Tom_Real **>(AmallocCore(1, sizeof(Tom_Real), nullptr, 2, rows, cols));
        if (fft) fftw_zeroMem2D(cols, rows, m_);
    }
    ~Mat() { handmade_aligned_free(m_); }
    Mat(const Mat &) = delete;
    Mat &operator=(const Mat &) = delete;
    Tom_Real **get() const { return m_; }
    Tom_Real *operator[](int i) const { return m_[i]; }
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    void fill(const std::function<double(int, int)> &f) {
        for (int i = 0; i < rows_; ++i)
            for (int j = 0; j < cols_; ++j) m_[i][j] = static_cast<Tom_Real>(f(i, j));
    }

private:
    int rows_, cols_;
    Tom_Real **m_;
};

}  // namespace distorte_test
