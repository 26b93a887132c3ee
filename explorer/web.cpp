/*
 * Passes on the embedded explorer file system by reference, without copying it.
 */
#include "explorer/server.h"

namespace quarlex::embed {
const FS& explorer_web();
}

namespace quarlex::explorer {
const embed::FS& ExplorerWeb() { return embed::explorer_web(); }
}  // namespace quarlex::explorer
