/*
 * Builds random integer programs from a byte generator and runs them. The generator class walks
 * through decode groups, fills each slot with the next macro-op of an instruction and places it on
 * three simulated ports until a latency or size limit is reached. generateSuperscalar turns the
 * recorded instructions into compact operations with ready-made constants, which
 * ssProgram::execute applies to eight registers. Equal generator state must give equal programs,
 * so the order and number of draws, the tables and the scheduling rules are all part of the result
 * and cannot be changed freely.
 */
#include "pow/randomx/superscalar.h"

#include <algorithm>
#include <bit>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace quarlex::pow::randomx {
namespace {

// Execution ports of the simulated CPU as bit sets.
enum executionPort : uint8_t {
  kNone = 0,
  kP0 = 1,
  kP1 = 2,
  kP5 = 4,
  kP01 = 3,
  kP05 = 5,
  kP015 = 7
};

// Some cycles beyond the limit of 170 are tracked too, 174 in all, so an operation may still be
// placed just past the limit before the program counts as full.
constexpr int kCycleMapSize = kSuperscalarLatency + 4;
constexpr int kLookForward = 4;
constexpr int kMaxThrowAway = 256;
constexpr int kRegisterNeedsDisplacement = 5;

// One decoded operation: its size in bytes, its latency, and the one or two port sets it may issue
// on. A dependent one has to wait for the result of the macro-op before it.
struct macroOp {
  int size;
  int latency;
  uint8_t uop1;
  uint8_t uop2;
  bool dependent;
  bool eliminated() const { return uop1 == kNone; }
};

constexpr macroOp kSubRR{3, 1, kP015, kNone, false};
constexpr macroOp kXorRR{3, 1, kP015, kNone, false};
constexpr macroOp kLeaSib{4, 1, kP01, kNone, false};
constexpr macroOp kImulRR{4, 3, kP1, kNone, false};
constexpr macroOp kRorRI{4, 1, kP05, kNone, false};
constexpr macroOp kAddRI7{7, 1, kP015, kNone, false};
constexpr macroOp kAddRI8{8, 1, kP015, kNone, false};
constexpr macroOp kAddRI9{9, 1, kP015, kNone, false};
constexpr macroOp kXorRI7{7, 1, kP015, kNone, false};
constexpr macroOp kXorRI8{8, 1, kP015, kNone, false};
constexpr macroOp kXorRI9{9, 1, kP015, kNone, false};
constexpr macroOp kMovRR{3, 0, kNone, kNone, false};
constexpr macroOp kMulR{3, 4, kP1, kP5, false};
constexpr macroOp kImulR{3, 4, kP1, kP5, false};
constexpr macroOp kMovRI{10, 1, kP015, kNone, false};
constexpr macroOp kImulRRDep{4, 3, kP1, kNone, true};

// What the generator knows about an instruction type: its macro-ops and at
// which of them the source is chosen, the destination is chosen and the
// result is written (-1: never).
struct ssInstrInfo {
  ssType opcode;
  // Types that could cancel or merge with each other share a group, such as ISUB_R with IADD_RS or
  // the three IADD_C sizes, so that selectDestination can refuse a repeat.
  ssType group;
  int uops;  // number of macro-ops
  macroOp ops[3];
  int srcOp;
  int dstOp;
  int resultOp;
};

// Indexed by the numeric value of ssType, so the rows must stay in the order of that enum.
constexpr ssInstrInfo kInfo[] = {
    {ssType::ISUB_R, ssType::IADD_RS, 1, {kSubRR}, 0, 0, 0},
    {ssType::IXOR_R, ssType::IXOR_R, 1, {kXorRR}, 0, 0, 0},
    {ssType::IADD_RS, ssType::IADD_RS, 1, {kLeaSib}, 0, 0, 0},
    {ssType::IMUL_R, ssType::IMUL_R, 1, {kImulRR}, 0, 0, 0},
    {ssType::IROR_C, ssType::IROR_C, 1, {kRorRI}, -1, 0, 0},
    {ssType::IADD_C7, ssType::IADD_C7, 1, {kAddRI7}, -1, 0, 0},
    {ssType::IXOR_C7, ssType::IXOR_C7, 1, {kXorRI7}, -1, 0, 0},
    {ssType::IADD_C8, ssType::IADD_C7, 1, {kAddRI8}, -1, 0, 0},
    {ssType::IXOR_C8, ssType::IXOR_C7, 1, {kXorRI8}, -1, 0, 0},
    {ssType::IADD_C9, ssType::IADD_C7, 1, {kAddRI9}, -1, 0, 0},
    {ssType::IXOR_C9, ssType::IXOR_C7, 1, {kXorRI9}, -1, 0, 0},
    {ssType::IMULH_R, ssType::IMULH_R, 3, {kMovRR, kMulR, kMovRR}, 1, 0, 1},
    {ssType::ISMULH_R, ssType::ISMULH_R, 3, {kMovRR, kImulR, kMovRR}, 1, 0, 1},
    {ssType::IMUL_RCP, ssType::IMUL_RCP, 2, {kMovRI, kImulRRDep}, -1, 1, 1},
};
constexpr ssInstrInfo kNullInfo{ssType::INVALID, ssType::INVALID, 0, {}, -1, -1, -1};

const ssInstrInfo& infoOf(ssType t) {
  const auto i = static_cast<size_t>(t);
  if (i >= std::size(kInfo)) base::Panic("randomx: bad superscalar opcode");
  return kInfo[i];
}

bool isMultiplication(ssType t) {
  return t == ssType::IMUL_R || t == ssType::IMULH_R || t == ssType::ISMULH_R ||
         t == ssType::IMUL_RCP;
}

// Decoder configurations: slot sizes of one 16-byte decode group.
struct decoderGroup {
  int index;
  int size;
  int slots[4];
};

// Row number and index field must agree, as fetchNextDecoder picks by row and create looks at the
// index. The slot sizes of each row add up to 16.
constexpr decoderGroup kDecoders[] = {
    {0, 3, {4, 8, 4}}, {1, 4, {7, 3, 3, 3}}, {2, 4, {3, 7, 3, 3}},
    {3, 3, {4, 9, 3}}, {4, 4, {4, 4, 4, 4}}, {5, 3, {3, 3, 10}},
};

struct registerState {
  int latency = 0;
  ssType lastOpGroup = ssType::INVALID;
  int32_t lastOpPar = -1;
};

class generator {
 public:
  explicit generator(blakeGenerator& gen) : gen_(gen) {}

  std::vector<ssInstruction> run();

 private:
  const decoderGroup& fetchNextDecoder(int decodeCycle);
  void create(int slotSize, int decoderIndex, bool isLast);
  void createForSlot(ssType t);
  bool selectRegister(const int* regs, int n, int& out);
  bool selectSource(int cycle);
  bool selectDestination(int cycle, bool allowChainedMul);
  int scheduleUop(uint8_t uop, int cycle, bool commit);
  int scheduleMop(const macroOp& mop, int cycle, int depCycle, bool commit);

  blakeGenerator& gen_;
  int mulCount_ = 0;
  bool portBusy_[kCycleMapSize][3] = {};
  registerState regs_[8];

  // The instruction being issued.
  ssInstruction cur_;
  const ssInstrInfo* info_ = &kNullInfo;
  ssType opGroup_ = ssType::INVALID;
  int32_t opGroupPar_ = -1;
  bool groupParIsSource_ = false;
  bool canReuse_ = false;
};

const decoderGroup& generator::fetchNextDecoder(int decodeCycle) {
  const ssType t = info_->opcode;
  // The high multiplication began in the last 3-byte slot and has two more macro-ops of 3 bytes,
  // which this group takes first; its 10-byte slot then starts an IMUL_RCP.
  if (t == ssType::IMULH_R || t == ssType::ISMULH_R) return kDecoders[5];
  // Keeps multiplications from falling behind the decode cycles: at cycle 0 with none finished,
  // the 4-4-4-4 group follows, whose first three slots can become IMUL_R.
  if (mulCount_ <= decodeCycle) return kDecoders[4];
  // The second macro-op of IMUL_RCP needs a 4-byte slot, so only groups that begin with one
  // qualify; 4-4-4-4 above does too.
  if (t == ssType::IMUL_RCP) return (gen_.getByte() & 1) ? kDecoders[0] : kDecoders[3];
  return kDecoders[gen_.getByte() & 3];
}

void generator::createForSlot(ssType t) {
  cur_ = ssInstruction{};
  cur_.opcode = t;
  info_ = &infoOf(t);
  opGroup_ = info_->group;
  opGroupPar_ = -1;
  groupParIsSource_ = false;
  canReuse_ = false;
  switch (t) {
    case ssType::ISUB_R:
    case ssType::IXOR_R:
    case ssType::IMUL_R:
      groupParIsSource_ = true;
      break;
    case ssType::IADD_RS:
      cur_.mod = gen_.getByte();
      groupParIsSource_ = true;
      break;
    case ssType::IROR_C: {
      uint8_t b;
      do {
        b = gen_.getByte() & 63;
      } while (b == 0);
      cur_.imm32 = b;
      break;
    }
    case ssType::IADD_C7:
    case ssType::IADD_C8:
    case ssType::IADD_C9:
    case ssType::IXOR_C7:
    case ssType::IXOR_C8:
    case ssType::IXOR_C9:
      cur_.imm32 = gen_.getUint32();
      break;
    case ssType::IMULH_R:
    case ssType::ISMULH_R:
      canReuse_ = true;
      // A random parameter makes two of these in a row on one register look different, so the
      // repeat check practically never blocks them.
      opGroupPar_ = static_cast<int32_t>(gen_.getUint32());
      break;
    case ssType::IMUL_RCP: {
      uint32_t d;
      // Redrawn for 0 and for powers of two, which reciprocal() cannot handle.
      do {
        d = gen_.getUint32();
      } while (d == 0 || std::has_single_bit(d));
      cur_.imm32 = d;
      break;
    }
    default:
      base::Panic("randomx: bad superscalar opcode");
  }
}

void generator::create(int slotSize, int decoderIndex, bool isLast) {
  switch (slotSize) {
    case 3:
      if (isLast) {
        // Only the last slot may start a high multiplication, because its other two macro-ops must
        // fall into the group that fetchNextDecoder picks next.
        static constexpr ssType kLast[4] = {ssType::ISUB_R, ssType::IXOR_R, ssType::IMULH_R,
                                            ssType::ISMULH_R};
        createForSlot(kLast[gen_.getByte() & 3]);
      } else {
        createForSlot((gen_.getByte() & 1) ? ssType::IXOR_R : ssType::ISUB_R);
      }
      return;
    case 4:
      if (decoderIndex == 4 && !isLast) {
        createForSlot(ssType::IMUL_R);
      } else {
        createForSlot((gen_.getByte() & 1) ? ssType::IADD_RS : ssType::IROR_C);
      }
      return;
    case 7:
      createForSlot((gen_.getByte() & 1) ? ssType::IADD_C7 : ssType::IXOR_C7);
      return;
    case 8:
      createForSlot((gen_.getByte() & 1) ? ssType::IADD_C8 : ssType::IXOR_C8);
      return;
    case 9:
      createForSlot((gen_.getByte() & 1) ? ssType::IADD_C9 : ssType::IXOR_C9);
      return;
    case 10:
      createForSlot(ssType::IMUL_RCP);
      return;
    default:
      base::Panic("randomx: bad superscalar slot");
  }
}

bool generator::selectRegister(const int* regs, int n, int& out) {
  if (n == 0) return false;
  int index = 0;
  // A single candidate takes no bytes from the generator; drawing anyway would shift every later
  // choice. With three candidates and a draw of 10, 10 % 3 = 1 picks the second.
  if (n > 1) index = static_cast<int>(gen_.getUint32() % static_cast<uint32_t>(n));
  out = regs[index];
  return true;
}

bool generator::selectSource(int cycle) {
  int avail[8];
  int n = 0;
  for (int i = 0; i < 8; ++i) {
    if (regs_[i].latency <= cycle) avail[n++] = i;
  }
  // With two candidates, one of them r5, IADD_RS takes r5 so that its
  // destination can be the other one.
  if (n == 2 && cur_.opcode == ssType::IADD_RS &&
      (avail[0] == kRegisterNeedsDisplacement || avail[1] == kRegisterNeedsDisplacement)) {
    cur_.src = kRegisterNeedsDisplacement;
    opGroupPar_ = kRegisterNeedsDisplacement;
    return true;
  }
  if (!selectRegister(avail, n, cur_.src)) return false;
  if (groupParIsSource_) opGroupPar_ = cur_.src;
  return true;
}

bool generator::selectDestination(int cycle, bool allowChainedMul) {
  int avail[8];
  int n = 0;
  for (int i = 0; i < 8; ++i) {
    const registerState& r = regs_[i];
    // A register qualifies when it is ready, is not the source unless reuse is allowed, does not
    // chain IMUL_R onto IMUL_R unless an instruction was just discarded, was not last written by
    // the same group with the same parameter, and is not r5 for IADD_RS. For example, a second
    // IXOR_R from the same source would cancel the first, so it is refused.
    if (r.latency <= cycle && (canReuse_ || i != cur_.src) &&
        (allowChainedMul || opGroup_ != ssType::IMUL_R || r.lastOpGroup != ssType::IMUL_R) &&
        (r.lastOpGroup != opGroup_ || r.lastOpPar != opGroupPar_) &&
        (cur_.opcode != ssType::IADD_RS || i != kRegisterNeedsDisplacement)) {
      avail[n++] = i;
    }
  }
  return selectRegister(avail, n, cur_.dst);
}

int generator::scheduleUop(uint8_t uop, int cycle, bool commit) {
  // Ports are tried in the order P5, P0, P1 so that P1 stays free for
  // multiplications.
  static constexpr uint8_t kOrder[3] = {kP5, kP0, kP1};
  static constexpr int kIndex[3] = {2, 0, 1};
  for (; cycle < kCycleMapSize; ++cycle) {
    for (int k = 0; k < 3; ++k) {
      if ((uop & kOrder[k]) && !portBusy_[cycle][kIndex[k]]) {
        if (commit) portBusy_[cycle][kIndex[k]] = true;
        return cycle;
      }
    }
  }
  return -1;
}

int generator::scheduleMop(const macroOp& mop, int cycle, int depCycle, bool commit) {
  if (mop.dependent) cycle = std::max(cycle, depCycle);
  // An eliminated move claims no port, so it is placed at the given cycle at once.
  if (mop.eliminated()) return cycle;
  if (mop.uop2 == kNone) return scheduleUop(mop.uop1, cycle, commit);
  // Both uops of a two-uop macro-op must issue in the same cycle.
  for (; cycle < kCycleMapSize; ++cycle) {
    // Both are dry runs, so a mismatch claims nothing. With P1 free from cycle 7 and P5 only from
    // 9, cycles 7 and 8 fail and 9 fits.
    const int c1 = scheduleUop(mop.uop1, cycle, false);
    const int c2 = scheduleUop(mop.uop2, cycle, false);
    if (c1 < 0 || c2 < 0) return -1;
    if (c1 == c2) {
      if (commit) {
        scheduleUop(mop.uop1, c1, true);
        scheduleUop(mop.uop2, c2, true);
      }
      return c1;
    }
  }
  return -1;
}

std::vector<ssInstruction> generator::run() {
  std::vector<ssInstruction> prog;
  prog.reserve(kSuperscalarMaxSize);
  int macroOpIndex = 0;
  int cycle = 0;     // scheduling cursor
  int depCycle = 0;  // cycle at which the last macro-op's result is ready
  int throwCount = 0;
  bool saturated = false;

  for (int decodeCycle = 0; decodeCycle < kSuperscalarLatency && !saturated &&
                            static_cast<int>(prog.size()) < kSuperscalarMaxSize;
       ++decodeCycle) {
    const decoderGroup& dec = fetchNextDecoder(decodeCycle);
    int slot = 0;
    while (slot < dec.size) {
      const int topCycle = cycle;
      if (macroOpIndex >= info_->uops) {
        // No new instruction begins once the program is saturated or full, but one already begun
        // may still issue its remaining macro-ops in this group.
        if (saturated || static_cast<int>(prog.size()) >= kSuperscalarMaxSize) break;
        create(dec.slots[slot], dec.index, slot + 1 == dec.size);
        macroOpIndex = 0;
      }
      const macroOp& mop = info_->ops[macroOpIndex];
      // A dry run first: the ports give the earliest cycle, the operands are then chosen for it,
      // and only after that may a port be claimed.
      int t = scheduleMop(mop, cycle, depCycle, false);
      if (t < 0) {
        saturated = true;
        break;
      }
      bool thrown = false;
      bool aborted = false;
      // Source before destination when both fall on the same macro-op, because the destination
      // check needs the source register and the group parameter set with it.
      for (int pick = 0; pick < 2 && !thrown && !aborted; ++pick) {
        const bool isSrc = pick == 0;
        if (macroOpIndex != (isSrc ? info_->srcOp : info_->dstOp)) continue;
        int forward = 0;
        for (; forward < kLookForward &&
               !(isSrc ? selectSource(t) : selectDestination(t, throwCount > 0));
             ++forward) {
          ++t;
          ++cycle;
        }
        if (forward == kLookForward) {
          if (throwCount < kMaxThrowAway) {
            // Discard the instruction; the same slot gets a new one, and the
            // stalls above stay in `cycle`.
            ++throwCount;
            macroOpIndex = info_->uops;
            thrown = true;
          } else {
            // Too many discards in a row: forget the instruction and leave this decode group, so
            // the loop over decode cycles can go on.
            cur_ = ssInstruction{};
            info_ = &kNullInfo;
            macroOpIndex = 0;
            aborted = true;
          }
        }
      }
      if (thrown) continue;
      if (aborted) break;
      throwCount = 0;
      // Ports are claimed from the cycle at which the operands were ready, which may be later than
      // the dry run found, so this can still fail.
      t = scheduleMop(mop, t, depCycle, true);
      if (t < 0) {
        saturated = true;
        break;
      }
      depCycle = t + mop.latency;
      if (macroOpIndex == info_->resultOp) {
        registerState& r = regs_[cur_.dst];
        r.latency = depCycle;
        r.lastOpGroup = opGroup_;
        r.lastOpPar = opGroupPar_;
      }
      ++slot;
      ++macroOpIndex;
      if (t >= kSuperscalarLatency) saturated = true;
      // The slots of one group start from the same cycle, so stalls of an issued macro-op do not
      // delay its neighbours.
      cycle = topCycle;
      if (macroOpIndex >= info_->uops) {
        // An instruction enters the program only after its last macro-op; one cut off by the end
        // is left out.
        ssInstruction done = cur_;
        if (done.src < 0) done.src = done.dst;
        prog.push_back(done);
        if (isMultiplication(done.opcode)) ++mulCount_;
      }
    }
    ++cycle;
  }
  return prog;
}

inline uint64_t rotr(uint64_t x, unsigned n) { return std::rotr(x, static_cast<int>(n)); }

}  // namespace

// For divisor 3, b is 2 and 2^65 / 3 gives 12297829382473034410. The shift can reach 2^95, hence
// 128 bits. A power of two would give exactly 2^64, which the cast turns into 0, and zero would
// divide by zero; createForSlot lets neither through.
uint64_t reciprocal(uint32_t divisor) {
  const int b = std::bit_width(divisor);
  return static_cast<uint64_t>((static_cast<unsigned __int128>(1) << (63 + b)) / divisor);
}

ssProgram generateSuperscalar(blakeGenerator& gen, std::vector<ssInstruction>* raw) {
  generator g(gen);
  std::vector<ssInstruction> prog = g.run();
  ssProgram out;
  out.instrCount = static_cast<int>(prog.size());
  out.ops.reserve(prog.size());
  // The address register ends the longest dependency chain when every
  // instruction takes one cycle.
  int depth[8] = {};
  for (const ssInstruction& in : prog) {
    // With depth 2 in dst and 5 in src, the result has depth 6. When src equals dst the second
    // path adds nothing.
    const int viaDst = depth[in.dst] + 1;
    const int viaSrc = in.src != in.dst ? depth[in.src] + 1 : 0;
    depth[in.dst] = std::max(viaDst, viaSrc);

    ssOp op;
    op.dst = static_cast<uint8_t>(in.dst);
    op.src = static_cast<uint8_t>(in.src);
    // Constants are 32 bits wide and sign-extended: 0xffffffff becomes all ones, so adding it
    // subtracts 1.
    const uint64_t sext =
        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(in.imm32)));
    switch (in.opcode) {
      case ssType::ISUB_R:
        op.op = ssOp::kIsubR;
        break;
      case ssType::IXOR_R:
        op.op = ssOp::kIxorR;
        break;
      case ssType::IADD_RS:
        op.op = ssOp::kIaddRs;
        // Bits 2 and 3 of mod are the shift, 0 ... 3; a mod of 6 gives 1.
        op.imm = (in.mod >> 2) & 3;
        break;
      case ssType::IMUL_R:
        op.op = ssOp::kImulR;
        break;
      case ssType::IROR_C:
        op.op = ssOp::kIrorC;
        op.imm = in.imm32;
        break;
      case ssType::IADD_C7:
      case ssType::IADD_C8:
      case ssType::IADD_C9:
        op.op = ssOp::kIaddC;
        op.imm = sext;
        break;
      case ssType::IXOR_C7:
      case ssType::IXOR_C8:
      case ssType::IXOR_C9:
        op.op = ssOp::kIxorC;
        op.imm = sext;
        break;
      case ssType::IMULH_R:
        op.op = ssOp::kImulhR;
        break;
      case ssType::ISMULH_R:
        op.op = ssOp::kIsmulhR;
        break;
      case ssType::IMUL_RCP:
        op.op = ssOp::kImulRcp;
        op.imm = reciprocal(in.imm32);
        break;
      default:
        base::Panic("randomx: bad superscalar opcode");
    }
    out.ops.push_back(op);
  }
  int best = 0;
  for (int i = 0; i < 8; ++i) {
    // The strict comparison lets the lowest register win a tie.
    if (depth[i] > depth[best]) best = i;
  }
  out.addressReg = best;
  if (raw != nullptr) *raw = std::move(prog);
  return out;
}

// Expects instructions as generateSuperscalar hands them out through raw, where src is already
// filled in; a -1 would be written as 255.
std::vector<uint8_t> encodeSuperscalar(const std::vector<ssInstruction>& prog) {
  std::vector<uint8_t> out;
  out.reserve(prog.size() * 8);
  for (const ssInstruction& in : prog) {
    out.push_back(static_cast<uint8_t>(in.opcode));
    out.push_back(static_cast<uint8_t>(in.dst));
    out.push_back(static_cast<uint8_t>(in.src));
    out.push_back(in.mod);
    uint8_t imm[4];
    base::StoreLE32(imm, in.imm32);
    out.insert(out.end(), imm, imm + 4);
  }
  return out;
}

// The operation is chosen by a small tree of conditional branches rather than
// a jump table: the same programs run for every dataset item, and the
// conditional-branch predictor learns their sequence of operations far better
// than an indirect-branch predictor does, which makes this several times
// faster.
void ssProgram::execute(uint64_t r[8]) const {
  for (const ssOp& o : ops) {
    const unsigned op = o.op;
    uint64_t& d = r[o.dst];
    const uint64_t s = r[o.src];
    // The comparisons rely on the numbering in ssOp: 0 ... 3, 4 ... 6 and 7 ... 9 form the three
    // branches, so a new or renumbered operation has to fit this tree.
    if (op < ssOp::kIrorC) {
      if (op < ssOp::kIaddRs) {
        if (op == ssOp::kIsubR) {
          d -= s;
        } else {
          d ^= s;
        }
      } else if (op == ssOp::kIaddRs) {
        d += s << o.imm;
      } else {
        d *= s;
      }
    } else if (op < ssOp::kImulhR) {
      if (op == ssOp::kIrorC) {
        d = rotr(d, static_cast<unsigned>(o.imm));
      } else if (op == ssOp::kIaddC) {
        d += o.imm;
      } else {
        d ^= o.imm;
      }
    } else if (op == ssOp::kImulhR) {
      d = mulh(d, s);
    } else if (op == ssOp::kIsmulhR) {
      d = smulh(d, s);
    } else {
      d *= o.imm;
    }
  }
}

}  // namespace quarlex::pow::randomx
