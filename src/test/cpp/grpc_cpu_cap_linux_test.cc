// Checks that the CPU count gRPC sizes its thread pools by is capped, and
// that the cap still reaches gRPC: a gRPC release that counts CPUs some other
// way than through sysconf would silently bring back a thread per CPU.
//
// The thread count is read in a child process (this binary run again, see
// main below) that makes one call to a server in this process, so that the
// server's own threads are not counted.
#include <grpc/support/cpu.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "src/main/protobuf/command_server.grpc.pb.h"
#include "src/test/cpp/fake_command_server.h"

#ifdef QUARN_GRPC_CPU_CAP
namespace {

// The environment variable that turns this binary into the probe.
constexpr char kProbePortVariable[] = "QUARN_GRPC_CPU_CAP_PROBE_PORT";

// gRPC's own threads after one call with the cap at 2: the event-engine pool
// (at least 2), the executor, the resolver executor and two timer threads,
// plus the main thread, with a little room. One thread per CPU on a larger
// host goes beyond it.
constexpr int kMaxThreadsAfterOneCall = 10;

int ThreadsOfThisProcess() {
  int threads = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++threads;
  }
  return threads;
}

// The probe: one Ping to 127.0.0.1:port, then the thread count on stdout.
int RunProbe(const char* port) {
  auto stub = command_server::CommandServer::NewStub(
      grpc::CreateChannel(std::string("ipv4:127.0.0.1:") + port,
                          grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       strel_test::kFakeServerPatience);
  command_server::PingRequest request;
  command_server::PingResponse response;
  if (!stub->Ping(&context, request, &response).ok()) return 1;
  std::printf("%d\n", ThreadsOfThisProcess());
  std::fflush(stdout);
  // Like the client, leave with the channel alive.
  std::exit(0);
}

// Runs this binary as the probe against port; returns its thread count, or
// -1 when it failed.
int ThreadsOfAProbe(int port) {
  const std::string command = std::string(kProbePortVariable) + "=" +
                              std::to_string(port) + " /proc/" +
                              std::to_string(getpid()) + "/exe";
  FILE* probe = popen(command.c_str(), "r");
  if (probe == nullptr) return -1;
  int threads = -1;
  if (std::fscanf(probe, "%d", &threads) != 1) threads = -1;
  return pclose(probe) == 0 ? threads : -1;
}

// The counts are capped, gRPC's own count follows them, and every other
// name passes through.
TEST(GrpcCpuCapTest, GrpcSeesAtMostTheCap) {
  const long cap = QUARN_GRPC_CPU_CAP;
  const long configured = get_nprocs_conf();
  const long online = get_nprocs();
  EXPECT_EQ(std::min(configured, cap), sysconf(_SC_NPROCESSORS_CONF));
  EXPECT_EQ(std::min(online, cap), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(std::min(configured, cap), static_cast<long>(gpr_cpu_num_cores()))
      << "gRPC no longer counts CPUs through sysconf";
  EXPECT_EQ(getpagesize(), sysconf(_SC_PAGESIZE));
}

// The pools really are smaller: the cap reaching gpr_cpu_num_cores is not
// enough if a pool is sized some other way.
TEST(GrpcCpuCapTest, AClientAfterOneCallRunsFewThreads) {
  strel_test::FakeCommandServer server;
  const int port = server.Start();
  ASSERT_NE(0, port);
  const int threads = ThreadsOfAProbe(port);
  ASSERT_NE(-1, threads) << "the probe failed";
  EXPECT_LE(threads, kMaxThreadsAfterOneCall)
      << "a client that made one call runs " << threads << " threads on a "
      << "host with " << get_nprocs_conf() << " configured CPUs";
}

}  // namespace
#endif  // QUARN_GRPC_CPU_CAP

int main(int argc, char** argv) {
#ifdef QUARN_GRPC_CPU_CAP
  if (const char* port = std::getenv(kProbePortVariable)) return RunProbe(port);
#endif
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
