// A scriptable CommandServer on 127.0.0.1 for the connection's tests. A test
// writes the Run stream as a list of steps (send a response, run a callback,
// wait for Cancel calls), chooses the answers of Ping and Cancel and the
// final status of Run, and afterwards reads back every request the server
// received. Header-only because each test file becomes its own binary.
#ifndef QUARN_SRC_TEST_CPP_FAKE_COMMAND_SERVER_H_
#define QUARN_SRC_TEST_CPP_FAKE_COMMAND_SERVER_H_

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/main/protobuf/command_server.grpc.pb.h"

namespace strel_test {

// How long the fake waits for anything the client is expected to do.
constexpr std::chrono::seconds kFakeServerPatience(30);

class FakeCommandServer final : public command_server::CommandServer::Service {
 public:
  // One step of the scripted Run stream.
  struct Step {
    enum Kind { SEND, CALL, WAIT_FOR_CANCELS };
    Kind kind;
    command_server::RunResponse response;  // SEND
    std::function<void()> call;            // CALL
    size_t cancels;                        // WAIT_FOR_CANCELS
  };

  static Step Send(const command_server::RunResponse& response) {
    return Step{Step::SEND, response, nullptr, 0};
  }
  static Step Call(std::function<void()> call) {
    return Step{Step::CALL, {}, std::move(call), 0};
  }
  // Holds the stream until the server has received this many Cancel calls
  // in total; a client that never sends them makes the step fail.
  static Step WaitForCancels(size_t count) {
    return Step{Step::WAIT_FOR_CANCELS, {}, nullptr, count};
  }

  // A response carrying cookie and the given fields; the most common shape
  // of a scripted message.
  static command_server::RunResponse Response(const std::string& cookie,
                                              const std::string& out,
                                              const std::string& err,
                                              const std::string& command_id) {
    command_server::RunResponse response;
    response.set_cookie(cookie);
    response.set_standard_output(out);
    response.set_standard_error(err);
    response.set_command_id(command_id);
    return response;
  }
  static command_server::RunResponse Finished(const std::string& cookie,
                                              int exit_code,
                                              bool termination_expected) {
    command_server::RunResponse response;
    response.set_cookie(cookie);
    response.set_finished(true);
    response.set_exit_code(exit_code);
    response.set_termination_expected(termination_expected);
    return response;
  }

  FakeCommandServer() = default;
  ~FakeCommandServer() override { Stop(); }

  // Listens on 127.0.0.1 on a port the system chooses; returns that port,
  // or 0 when the server could not start.
  int Start() {
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    return server_ == nullptr ? 0 : port;
  }

  void Stop() {
    if (server_ != nullptr) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
      }
      changed_.notify_all();
      server_->Shutdown(std::chrono::system_clock::now() +
                        std::chrono::seconds(5));
      server_->Wait();
      server_.reset();
    }
  }

  // Script and answers; set them before the client calls.
  void SetScript(std::vector<Step> steps) { script_ = std::move(steps); }
  void SetRunStatus(const grpc::Status& status) { run_status_ = status; }
  // Adds one trailing metadata entry to every Run call's end.
  void SetRunTrailer(const std::string& key, const std::string& value) {
    run_trailers_.emplace_back(key, value);
  }
  void SetPingAnswer(const std::string& cookie, const grpc::Status& status) {
    ping_cookie_ = cookie;
    ping_status_ = status;
  }
  // Makes Ping wait until the client gives up on the call.
  void SetPingHangs(bool hangs) { ping_hangs_ = hangs; }
  void SetCancelStatus(const grpc::Status& status) { cancel_status_ = status; }

  // What the server received.
  std::vector<command_server::RunRequest> run_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return run_requests_;
  }
  std::vector<command_server::CancelRequest> cancel_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancel_requests_;
  }
  std::vector<command_server::PingRequest> ping_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ping_requests_;
  }
  // True unless a WAIT_FOR_CANCELS step ran out of patience or a SEND found
  // the stream closed by the client.
  bool script_completed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return script_completed_;
  }
  // Waits until runs Run calls have returned; false when that takes longer
  // than kFakeServerPatience.
  bool WaitForRunsDone(size_t runs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kFakeServerPatience,
                             [&] { return runs_done_ >= runs; });
  }

  grpc::Status Ping(grpc::ServerContext* context,
                    const command_server::PingRequest* request,
                    command_server::PingResponse* response) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ping_requests_.push_back(*request);
    }
    if (ping_hangs_) {
      // Cancellation is not signalled through changed_, so it is polled.
      const auto give_up =
          std::chrono::steady_clock::now() + kFakeServerPatience;
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stopping_ && !context->IsCancelled() &&
             std::chrono::steady_clock::now() < give_up) {
        changed_.wait_for(lock, std::chrono::milliseconds(10));
      }
      return grpc::Status(grpc::StatusCode::CANCELLED, "client gave up");
    }
    response->set_cookie(ping_cookie_);
    return ping_status_;
  }

  grpc::Status Cancel(grpc::ServerContext* /*context*/,
                      const command_server::CancelRequest* request,
                      command_server::CancelResponse* response) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancel_requests_.push_back(*request);
    }
    changed_.notify_all();
    response->set_cookie("any cookie will do");
    return cancel_status_;
  }

  grpc::Status Run(
      grpc::ServerContext* context, const command_server::RunRequest* request,
      grpc::ServerWriter<command_server::RunResponse>* writer) override {
    for (const auto& trailer : run_trailers_) {
      context->AddTrailingMetadata(trailer.first, trailer.second);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      run_requests_.push_back(*request);
    }
    bool completed = RunScript(writer);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      script_completed_ = script_completed_ && completed;
      runs_done_++;
    }
    changed_.notify_all();
    return run_status_;
  }

 private:
  bool RunScript(grpc::ServerWriter<command_server::RunResponse>* writer) {
    for (const Step& step : script_) {
      switch (step.kind) {
        case Step::SEND:
          if (!writer->Write(step.response)) {
            return false;
          }
          break;
        case Step::CALL:
          step.call();
          break;
        case Step::WAIT_FOR_CANCELS: {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!changed_.wait_for(lock, kFakeServerPatience, [&] {
                return stopping_ || cancel_requests_.size() >= step.cancels;
              })) {
            return false;
          }
          break;
        }
      }
    }
    return true;
  }

  std::unique_ptr<grpc::Server> server_;
  std::vector<Step> script_;
  grpc::Status run_status_;
  std::vector<std::pair<std::string, std::string>> run_trailers_;
  std::string ping_cookie_;
  grpc::Status ping_status_;
  bool ping_hangs_ = false;
  grpc::Status cancel_status_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool script_completed_ = true;
  size_t runs_done_ = 0;
  std::vector<command_server::RunRequest> run_requests_;
  std::vector<command_server::CancelRequest> cancel_requests_;
  std::vector<command_server::PingRequest> ping_requests_;
};

}  // namespace strel_test

#endif  // QUARN_SRC_TEST_CPP_FAKE_COMMAND_SERVER_H_
