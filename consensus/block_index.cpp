#include "consensus/block_index.h"

#include <algorithm>

namespace quarlex::consensus {

namespace {

int64_t invertLowestOne(int64_t n) { return n & (n - 1); }

// The first node at or above n (walking to the parents) of algorithm algo.
BlockIndex* walkToAlgo(BlockIndex* n, int algo) {
  while (n != nullptr && n->Algo != algo) n = n->Parent;
  return n;
}

}  // namespace

int64_t skipHeight(int64_t h) {
  if (h < 2) return 0;
  return (h & 1) != 0 ? invertLowestOne(invertLowestOne(h - 1)) + 1 : invertLowestOne(h);
}

BlockIndex::BlockIndex(const types::Header& header, BlockIndex* parent)
    : Hash(header.Hash()),
      Header(header),
      Parent(parent),
      Algo(header.Algo()),
      HasAuxPow(header.IsAuxPow()),
      ParentHeight(-1),
      linked(true) {
  if (parent == nullptr) {
    Height = 0;
  } else {
    Height = parent->Height + 1;
    skip = parent->Ancestor(skipHeight(Height));
    if (parent->linked) {
      lastAlgo = parent->lastAlgo;
    } else {
      for (int i = 0; i < types::NumAlgos; ++i) {
        lastAlgo[static_cast<size_t>(i)] = walkToAlgo(parent, i);
      }
    }
  }
  if (types::ValidAlgo(Algo)) lastAlgo[static_cast<size_t>(Algo)] = this;
}

const BlockIndex* BlockIndex::Ancestor(int64_t h) const {
  if (h < 0 || h > Height) return nullptr;
  const BlockIndex* walk = this;
  int64_t hw = Height;
  while (hw > h) {
    const int64_t s = skipHeight(hw);
    const int64_t sPrev = skipHeight(hw - 1);
    if (walk->skip != nullptr && (s == h || (s > h && !(sPrev < s - 2 && sPrev >= h)))) {
      walk = walk->skip;
      hw = s;
    } else {
      walk = walk->Parent;
      hw--;
    }
  }
  return walk;
}

BlockIndex* BlockIndex::Ancestor(int64_t h) {
  return const_cast<BlockIndex*>(static_cast<const BlockIndex*>(this)->Ancestor(h));
}

int64_t BlockIndex::MedianTimePast() const {
  std::array<int64_t, 11> times;
  size_t n = 0;
  for (const BlockIndex* b = this; b != nullptr && n < times.size(); b = b->Parent) {
    times[n++] = b->Header.Time;
  }
  std::sort(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(n));
  return times[n / 2];
}

BlockIndex* BlockIndex::LastOfAlgo(int algo) const {
  if (!types::ValidAlgo(algo)) return nullptr;
  if (linked) return lastAlgo[static_cast<size_t>(algo)];
  return walkToAlgo(const_cast<BlockIndex*>(this), algo);
}

BlockIndex* BlockIndex::prevSameAlgo() const {
  if (Parent == nullptr || !types::ValidAlgo(Algo)) return nullptr;
  return Parent->LastOfAlgo(Algo);
}

const BlockIndex* findFork(const BlockIndex* a, const BlockIndex* b) {
  if (a == nullptr || b == nullptr) return nullptr;
  if (a->Height > b->Height) {
    a = a->Ancestor(b->Height);
  } else if (b->Height > a->Height) {
    b = b->Ancestor(a->Height);
  }
  while (a != nullptr && b != nullptr && a != b) {
    a = a->Parent;
    b = b->Parent;
  }
  return a != nullptr && a == b ? a : nullptr;
}

BlockIndex* findFork(BlockIndex* a, BlockIndex* b) {
  return const_cast<BlockIndex*>(
      findFork(static_cast<const BlockIndex*>(a), static_cast<const BlockIndex*>(b)));
}

}  // namespace quarlex::consensus
