#pragma once

// Result of a stream or serializer operation.
enum gvtIORC {
  IORC_OK = 0,
  IORC_NOT_READY = 1,     // the value is not all there yet; nothing was consumed
  IORC_READ_FAILED = 2,   // fewer bytes than the value needs could be taken
  IORC_WRITE_FAILED = 3,  // not every byte of the value could be put
};
