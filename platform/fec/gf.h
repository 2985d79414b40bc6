// Arithmetic in GF(2^8) with the reduction polynomial x^8 + x^4 + x^3 + x^2 + 1
// (0x11d), whose element 2 generates the multiplicative group.
//
// The tables are built once, on first use, and are read-only afterwards: every
// function here may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nyrda::fec::gf {

struct Tables {
  uint8_t exp[512];       // exp[i] = 2^i, doubled so exp[log a + log b] needs no modulo
  uint8_t log[256];       // log[0] is unused
  uint8_t inv[256];       // inv[0] is unused
  uint8_t mul[256][256];  // full product table for the scalar paths
};

const Tables& T();

inline uint8_t Mul(uint8_t a, uint8_t b) { return T().mul[a][b]; }
inline uint8_t Inv(uint8_t a) { return T().inv[a]; }
inline uint8_t Div(uint8_t a, uint8_t b) {
  return a == 0 ? 0 : T().exp[T().log[a] + 255 - T().log[b]];
}
inline uint8_t Exp(int i) { return T().exp[((i % 255) + 255) % 255]; }
// a^e for e >= 0 (0^0 = 1).
uint8_t Pow(uint8_t a, int e);

// A dense row-major matrix over GF(2^8).
struct Matrix {
  int rows = 0;
  int cols = 0;
  std::vector<uint8_t> v;
  Matrix() = default;
  Matrix(int r, int c) : rows(r), cols(c), v(static_cast<size_t>(r) * c, 0) {}
  uint8_t& at(int r, int c) { return v[static_cast<size_t>(r) * cols + c]; }
  uint8_t at(int r, int c) const { return v[static_cast<size_t>(r) * cols + c]; }
  const uint8_t* row(int r) const { return v.data() + static_cast<size_t>(r) * cols; }
  uint8_t* row(int r) { return v.data() + static_cast<size_t>(r) * cols; }
};

Matrix Multiply(const Matrix& a, const Matrix& b);
// Inverts a square matrix; false when it is singular.
bool Invert(const Matrix& in, Matrix* out);

// out[j] ^= c * in[j] for every j (the scalar multiply-accumulate).
void MulAddRow(uint8_t c, const uint8_t* in, uint8_t* out, size_t len);

}  // namespace nyrda::fec::gf
