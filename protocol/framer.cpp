#include "framer.h"

// Both sides' framers and decoders come from the table in records.h.
namespace ostrak {

template class BasicFramer<ClientSide>;
template class BasicFramer<DeviceSide>;

}  // namespace ostrak
