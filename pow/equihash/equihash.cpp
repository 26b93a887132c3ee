/*
 * Verifies Equihash solutions and offers personalised BLAKE2b-256 helpers. Verify checks the
 * parameters, unpacks the solution into leaf indices, hashes the input and nonce into a shared
 * base state, and lets the verifier rebuild the collision tree from it. The tree is walked depth
 * first, with each pair of subtrees checked for collision, order and repeated indices before they
 * are merged, and the final XOR must be zero. Hash outputs are computed on demand from copies of
 * the base state and kept, because one output can serve several leaves.
 */
#include "pow/equihash/equihash.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/base/format.h"

namespace quarlex::pow::equihash {
namespace {

// The longest expanded leaf of any valid (n, k): (k+1) chunks of at most
// 3 bytes with k <= 12.
constexpr size_t kMaxLeaf = 13 * 3;

// Zcash's array expansion: consecutive b-bit big-endian fields of `in` become
// w-byte big-endian fields, w = (b+7)/8 + p, whose first p bytes are zero.
// `out` holds 8*w*len(in)/b bytes.
void expandArray(base::ByteView in, int b, int p, uint8_t* out) {
  // For b = 21 and p = 1 this gives w = 3 + 1 = 4, so each 21-bit field becomes one 32-bit
  // big-endian number.
  const int w = (b + 7) / 8 + p;
  const uint32_t fieldMask = (uint32_t{1} << b) - 1;
  uint32_t acc = 0;
  int count = 0;
  size_t j = 0;
  for (uint8_t byte : in) {
    acc = (acc << 8) | byte;
    count += 8;
    // A single test is enough because b is at least 8 and each byte adds 8 bits, so no more than
    // one field completes per byte.
    if (count >= b) {
      count -= b;
      for (int x = 0; x < p; ++x) out[j + x] = 0;
      for (int x = p; x < w; ++x) {
        const int shift = 8 * (w - x - 1);
        // The shifted mask removes bits of the previous field: with b = 21 and w = 4, the byte at
        // x = 1 has shift 16 and keeps 21 - 16 = 5 bits.
        out[j + x] = static_cast<uint8_t>((acc >> (count + shift)) & (fieldMask >> shift) & 0xff);
      }
      j += w;
    }
  }
}

class verifier {
 public:
  verifier(const Params& p, const blake2b::Blake2b& base, std::vector<uint32_t> indices)
      : p_(p),
        base_(base),
        indices_(std::move(indices)),
        cbl_(static_cast<size_t>(p.CollisionByteLength())) {
    // One sorted pass settles distinctness and lists the hash blocks the
    // leaves need, so each BLAKE2b output is computed at most once.
    std::vector<uint32_t> sorted = indices_;
    std::sort(sorted.begin(), sorted.end());
    allDistinct_ = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    const uint32_t per = static_cast<uint32_t>(p_.IndicesPerHashOutput());
    for (uint32_t i : sorted) {
      // Sorted indices put equal block numbers side by side, so comparing with the last entry
      // keeps blocks_ sorted and free of repeats, which the binary search in hashOutput relies on.
      const uint32_t g = i / per;
      if (blocks_.empty() || blocks_.back() != g) blocks_.push_back(g);
    }
    done_.assign(blocks_.size(), false);
    outputs_.resize(blocks_.size() * static_cast<size_t>(p_.HashOutput()));
  }

  base::Status Root() {
    uint8_t root[kMaxLeaf];
    // Asking for one chunk at the root makes each level below ask for one more, so after K levels
    // the leaves are K+1 chunks long. This needs exactly 2^K indices, which Verify checks first.
    if (auto s = node(0, indices_.size(), cbl_, root); !s) return s;
    for (size_t i = 0; i < cbl_; ++i)
      if (root[i] != 0) return base::Fail(ErrEquihashRoot);
    return base::Ok();
  }

 private:
  const uint8_t* hashOutput(uint32_t g) {
    // The constructor listed the block of each index, so the search always finds g itself.
    const size_t slot = std::lower_bound(blocks_.begin(), blocks_.end(), g) - blocks_.begin();
    uint8_t* out = outputs_.data() + slot * static_cast<size_t>(p_.HashOutput());
    if (!done_[slot]) {
      // Working on a copy leaves the base state reusable, and the input and nonce are hashed once
      // however many blocks are needed.
      blake2b::Blake2b h = base_;
      uint8_t le[4];
      base::StoreLE32(le, g);
      h.Update(le);
      h.Final({out, static_cast<size_t>(p_.HashOutput())});
      done_[slot] = true;
    }
    return out;
  }

  // The expanded leaf of index i: K+1 chunks of CollisionByteLength bytes.
  void leaf(uint32_t i, uint8_t* out) {
    const uint32_t per = static_cast<uint32_t>(p_.IndicesPerHashOutput());
    const size_t width = static_cast<size_t>(p_.N / 8);
    // With two leaves per output, index 5 reads the second half of block 2.
    const uint8_t* h = hashOutput(i / per) + (i % per) * width;
    expandArray({h, width}, p_.CollisionBitLength(), 0, out);
  }

  // The subtree over indices [lo, hi), written to out as `len` bytes: a
  // subtree of 2^d indices has K+1-d chunks, one fewer than its children.
  // Depth first, left before right; the first failure is reported.
  base::Status node(size_t lo, size_t hi, size_t len, uint8_t* out) {
    if (hi - lo == 1) {
      leaf(indices_[lo], out);
      return base::Ok();
    }
    const size_t mid = (lo + hi) / 2;
    uint8_t left[kMaxLeaf];
    uint8_t right[kMaxLeaf];
    if (auto s = node(lo, mid, len + cbl_, left); !s) return s;
    if (auto s = node(mid, hi, len + cbl_, right); !s) return s;
    // Siblings must agree in their leading chunk, which the merge then drops because its XOR is
    // zero.
    if (std::memcmp(left, right, cbl_) != 0) return base::Fail(ErrEquihashCollision);
    // Requiring the left subtree to start with the smaller index stops the same solution from
    // being rewritten by swapping halves. Equal first indices pass here and are caught as
    // duplicates below.
    if (indices_[lo] > indices_[mid]) return base::Fail(ErrEquihashOrder);
    // The pairwise scan costs time, so it runs only if sorting found a repeat; it then reports the
    // duplicate at the node where its two halves meet.
    if (!allDistinct_) {
      for (size_t a = lo; a < mid; ++a)
        for (size_t b = mid; b < hi; ++b)
          if (indices_[a] == indices_[b]) return base::Fail(ErrEquihashDuplicate);
    }
    for (size_t x = 0; x < len; ++x) out[x] = left[cbl_ + x] ^ right[cbl_ + x];
    return base::Ok();
  }

  // The parameters and base state are held by reference, so both must outlive the verifier; in
  // Verify they are locals declared before it.
  const Params& p_;
  const blake2b::Blake2b& base_;
  std::vector<uint32_t> indices_;
  size_t cbl_;
  bool allDistinct_ = true;
  std::vector<uint32_t> blocks_;
  std::vector<bool> done_;
  std::vector<uint8_t> outputs_;
};

// The 2^K indices of a minimally encoded solution.
base::Result<std::vector<uint32_t>> decode(const Params& p, base::ByteView solution) {
  if (solution.size() != p.SolutionSize())
    return base::Fail(base::Errorf("%w: %d bytes, want %d for (%d,%d)", ErrEquihashSolutionSize,
                                   solution.size(), p.SolutionSize(), p.N, p.K));
  const int c = p.CollisionBitLength();
  const int b = c + 1;
  // The padding brings each field to four bytes so that LoadBE32 can read it. For (200,9), c = 20
  // and b = 21, so pad = 4 - 28 / 8 = 1.
  const int pad = 4 - (c + 8) / 8;
  const size_t w = static_cast<size_t>((b + 7) / 8 + pad);
  // For (200,9) a solution of 1344 bytes expands to 8 * 4 * 1344 / 21 = 2048 bytes, which is 512
  // indices.
  std::vector<uint8_t> expanded(8 * w * solution.size() / b);
  expandArray(solution, b, pad, expanded.data());
  std::vector<uint32_t> indices(expanded.size() / 4);
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = base::LoadBE32(&expanded[4 * i]);
  return indices;
}

blake2b::Blake2b baseState(const Params& p, base::ByteView input,
                           std::span<const uint8_t, 8> prefix, std::span<const uint8_t, 32> nonce) {
  const int outLen = p.HashOutput();
  if (outLen < 1 || outLen > 64) base::Panic("equihash: blake2b output length out of range");
  std::array<uint8_t, 16> personal{};
  // The prefix is followed by n and k as little-endian words, so the same input under other
  // parameters gives unrelated hashes.
  std::memcpy(personal.data(), prefix.data(), 8);
  base::StoreLE32(personal.data() + 8, static_cast<uint32_t>(p.N));
  base::StoreLE32(personal.data() + 12, static_cast<uint32_t>(p.K));
  blake2b::Blake2b h(static_cast<size_t>(outLen), {}, {}, personal);
  // The input comes before the nonce, and the state is returned unfinished because the verifier
  // appends a block number to each copy.
  h.Update(input);
  h.Update(nonce);
  return h;
}

}  // namespace

base::Result<Params> NewParams(int n, int k) {
  if (!(n >= 1 && n <= 512 && n % 8 == 0 && k >= 3 && k < n && k <= 12 && n % (k + 1) == 0))
    return base::Fail(base::Errorf("%w: (%d,%d)", ErrEquihashParams, n, k));
  const int c = n / (k + 1);
  // expandArray needs fields of at least 8 bits, and its 32-bit accumulator can hold up to b - 1
  // leftover bits plus a new byte, so b may not exceed 25. (144,5) just fits: c = 24 and c + 1 =
  // 25.
  if (c < 8 || c + 1 > 25)
    return base::Fail(base::Errorf("%w: (%d,%d) collision length %d", ErrEquihashParams, n, k, c));
  return Params(n, k);
}

size_t SolutionSize(int n, int k) {
  auto p = NewParams(n, k);
  // Invalid parameters give 0 and not an error, so callers must treat 0 as a refusal.
  return p ? p->SolutionSize() : 0;
}

base::Status Verify(int n, int k, base::ByteView input, std::span<const uint8_t, 8> prefix,
                    std::span<const uint8_t, 32> nonce, base::ByteView solution) {
  auto p = NewParams(n, k);
  if (!p) return base::Fail(p.error());
  auto indices = decode(*p, solution);
  if (!indices) return base::Fail(indices.error());
  if (indices->size() != p->SolutionIndices()) return base::Fail(ErrEquihashParams);
  const blake2b::Blake2b base = baseState(*p, input, prefix, nonce);
  verifier v(*p, base, std::move(*indices));
  return v.Root();
}

std::array<uint8_t, 16> personal16(std::string_view personal) {
  // Shorter text is padded with zeros, while longer text panics, because cutting it could make two
  // different personalisations equal.
  if (personal.size() > 16) base::Panic("equihash: personalization longer than 16 bytes");
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), personal.data(), personal.size());
  return out;
}

blake2b::Blake2b newBlake2b256(std::string_view personal) {
  return blake2b::Blake2b(32, {}, {}, personal16(personal));
}

base::Digest32 blake2b256(std::string_view personal, std::initializer_list<base::ByteView> parts) {
  blake2b::Blake2b h = newBlake2b256(personal);
  // Parts are joined without separators or lengths, so "ab" then "c" hashes the same as "abc";
  // callers needing a distinction must encode it in the parts.
  for (base::ByteView part : parts) h.Update(part);
  base::Digest32 out;
  h.Final(out);
  return out;
}

}  // namespace quarlex::pow::equihash
