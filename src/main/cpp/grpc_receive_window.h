// A fixed HTTP/2 receive window for the process's gRPC connections. gRPC
// 1.51 offers no channel setting for the connection's window: without its
// bandwidth probe the connection grants about 64 KiB beyond the message
// being read, so a server streaming 64 KiB messages has one in flight and
// waits a round trip for every window update; with the probe the window
// follows the measured bandwidth up to tens of megabytes, and that much of
// a fast command's output piles up in the client whenever its reader is
// slow. A fixed window keeps a stream full and bounds that memory.
#ifndef QUARN_SRC_MAIN_CPP_GRPC_RECEIVE_WINDOW_H_
#define QUARN_SRC_MAIN_CPP_GRPC_RECEIVE_WINDOW_H_

namespace strel {

// From now on every HTTP/2 connection of the process that runs gRPC's
// bandwidth probe offers its peer `bytes` as the window of the connection
// and of each stream, instead of what the probe measured. Returns false,
// changing nothing, where this build of gRPC offers no way to: the caller
// must then turn the probe off to keep its memory bounded. Call it before
// the first channel is made; later calls change nothing.
bool FixGrpcReceiveWindow(int bytes);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_GRPC_RECEIVE_WINDOW_H_
