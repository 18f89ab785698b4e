// gRPC's HTTP/2 transport asks a process-wide estimator, when one is set,
// for the window its bandwidth probe would otherwise compute; the transport
// does so when the connection starts and after each probe, and sends the
// answer as the initial window of every stream and the target of the
// connection's window. The estimator's interface is declared here as gRPC
// declares it: it is an internal interface, so it is used only with the
// release it was checked against (gRPC 1.51), and a gRPC without the
// estimator's variable fails to link rather than to run.
#include "src/main/cpp/grpc_receive_window.h"

#include <grpcpp/version_info.h>

#include <mutex>

#if GRPC_CPP_VERSION_MAJOR == 1 && GRPC_CPP_VERSION_MINOR == 51
#define QUARN_GRPC_WINDOW_ESTIMATOR 1
#endif

#ifdef QUARN_GRPC_WINDOW_ESTIMATOR
namespace grpc_core {
namespace chttp2 {

class TestOnlyTransportTargetWindowEstimatesMocker {
 public:
  virtual ~TestOnlyTransportTargetWindowEstimatesMocker() {}
  virtual double ComputeNextTargetInitialWindowSizeFromPeriodicUpdate(
      double current_target) = 0;
};

extern TestOnlyTransportTargetWindowEstimatesMocker*
    g_test_only_transport_target_window_estimates_mocker;

}  // namespace chttp2
}  // namespace grpc_core
#endif

namespace strel {

#ifdef QUARN_GRPC_WINDOW_ESTIMATOR
namespace {

using grpc_core::chttp2::TestOnlyTransportTargetWindowEstimatesMocker;

class FixedWindow final : public TestOnlyTransportTargetWindowEstimatesMocker {
 public:
  explicit FixedWindow(int bytes) : bytes_(bytes) {}
  double ComputeNextTargetInitialWindowSizeFromPeriodicUpdate(
      double /*current_target*/) override {
    return bytes_;
  }

 private:
  const double bytes_;
};

}  // namespace

bool FixGrpcReceiveWindow(int bytes) {
  static std::once_flag once;
  std::call_once(once, [bytes] {
    // Never deleted: gRPC's threads may consult it until the process ends.
    grpc_core::chttp2::g_test_only_transport_target_window_estimates_mocker =
        new FixedWindow(bytes);
  });
  return true;
}
#else
bool FixGrpcReceiveWindow(int /*bytes*/) { return false; }
#endif

}  // namespace strel
