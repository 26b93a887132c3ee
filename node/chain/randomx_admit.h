#pragma once
// State of the admission policy for merge-mined RandomX blocks whose seed key
// has no cache yet. Guarded by the chain manager's write lock.

namespace quarlex::chain {

struct rxPolicy {};

}  // namespace quarlex::chain
