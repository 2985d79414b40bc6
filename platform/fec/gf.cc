/*
 * Builds the lookup tables for GF(2^8) and uses them for powers, matrix products and matrix
 * inversion. T() builds the tables on its first call, filling exp and log first because the
 * inverse and product tables are derived from them. Multiply and Invert work a row at a time
 * through MulAddRow, which adds with xor, the addition of this field.
 */
#include "platform/fec/gf.h"

#include <utility>

namespace nyrda::fec::gf {

namespace {

Tables* Build() {
  auto* t = new Tables();
  unsigned x = 1;
  for (int i = 0; i < 255; i++) {
    t->exp[i] = static_cast<uint8_t>(x);
    t->log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    // Keeps x below 256, a valid log index: 0x80 doubles to 0x100, which folds to 0x1d.
    if (x & 0x100) x ^= 0x11d;
  }
  for (int i = 255; i < 512; i++) t->exp[i] = t->exp[i - 255];
  t->log[0] = 0;
  t->inv[0] = 0;
  // The log of 1 is 0, so a = 1 reads exp[255], which the loop above has to fill first.
  for (int a = 1; a < 256; a++) t->inv[a] = t->exp[255 - t->log[a]];
  for (int a = 0; a < 256; a++) {
    for (int b = 0; b < 256; b++) {
      t->mul[a][b] = (a == 0 || b == 0) ? 0 : t->exp[t->log[a] + t->log[b]];
    }
  }
  return t;
}

}  // namespace

const Tables& T() {
  // Built once and kept for the life of the process.
  static const Tables* t = Build();
  return *t;
}

uint8_t Pow(uint8_t a, int e) {
  if (e == 0) return 1;
  if (a == 0) return 0;
  return T().exp[(static_cast<long>(T().log[a]) * e) % 255];
}

Matrix Multiply(const Matrix& a, const Matrix& b) {
  Matrix out(a.rows, b.cols);
  for (int i = 0; i < a.rows; i++) {
    for (int l = 0; l < a.cols; l++) {
      uint8_t c = a.at(i, l);
      if (c == 0) continue;
      // Row l is read for each column of a, so b needs at least a.cols rows.
      MulAddRow(c, b.row(l), out.row(i), static_cast<size_t>(b.cols));
    }
  }
  return out;
}

bool Invert(const Matrix& in, Matrix* out) {
  const int n = in.rows;
  if (in.cols != n) return false;
  Matrix a = in;
  Matrix inv(n, n);
  for (int i = 0; i < n; i++) inv.at(i, i) = 1;
  for (int col = 0; col < n; col++) {
    int pivot = -1;
    for (int r = col; r < n; r++) {
      if (a.at(r, col) != 0) {
        pivot = r;
        break;
      }
    }
    if (pivot < 0) return false;
    if (pivot != col) {
      for (int c = 0; c < n; c++) {
        std::swap(a.at(pivot, c), a.at(col, c));
        std::swap(inv.at(pivot, c), inv.at(col, c));
      }
    }
    uint8_t s = Inv(a.at(col, col));
    for (int c = 0; c < n; c++) {
      a.at(col, c) = Mul(a.at(col, c), s);
      inv.at(col, c) = Mul(inv.at(col, c), s);
    }
    // Clearing the column above and below the pivot turns a into the identity, so no back
    // substitution follows. The pivot is 1 by now, and f * 1 xor f is 0.
    for (int r = 0; r < n; r++) {
      if (r == col) continue;
      uint8_t f = a.at(r, col);
      if (f == 0) continue;
      MulAddRow(f, a.row(col), a.row(r), static_cast<size_t>(n));
      MulAddRow(f, inv.row(col), inv.row(r), static_cast<size_t>(n));
    }
  }
  *out = std::move(inv);
  return true;
}

void MulAddRow(uint8_t c, const uint8_t* in, uint8_t* out, size_t len) {
  if (c == 0) return;
  const uint8_t* m = T().mul[c];
  for (size_t j = 0; j < len; j++) out[j] ^= m[in[j]];
}

}  // namespace nyrda::fec::gf
