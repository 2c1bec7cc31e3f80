// The '+' schemes of TDS 2.0, headers 0xF0 to 0xFB.
#include "identity/epc_common.hpp"

namespace varnel::identity {

// The header, data toggle and filter of a '+' scheme; what follows is not read.
Result decodePlusHead(const BitReader& in, const PlusScheme& plus, Identity& id) {
    id.plus = &plus;
    if (!in.has(8, 4)) return VARNEL_IDENTITY_BAD_LENGTH;
    id.filter = static_cast<int>(in.read(9, 3));
    return VARNEL_IDENTITY_LAYOUT_UNKNOWN;
}

}  // namespace varnel::identity
