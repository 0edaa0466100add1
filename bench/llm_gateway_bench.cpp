// Added latency per streamed delta: from the provider's write of one event on a local socket to the
// gateway's call of the piece sink, through the real loopback client, the SSE reader and the event parser.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/llm_completion.h"

namespace {

using Clock = std::chrono::steady_clock;

// Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
// back. If bind or listen fails, port stays 0, and DeltaLatency skips on that.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 1) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// send may take only part of the text, so the loop goes on from the sent offset. MSG_NOSIGNAL
// makes a closed peer a false return instead of a SIGPIPE that would end the process.
bool write_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const auto n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the request head and its declared body so that the client is waiting for the answer.
void read_request(int fd) {
  std::string data;
  char buffer[4096];
  while (true) {
    const auto head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto at = data.find("Content-Length: ");
      // The header name with its colon and space is 16 characters, so the digits begin at + 16.
      // Without the header the length is 0 and the head alone ends the read.
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
      // The 4 is the blank line after the head: with head_end 200 and length 50, the request is
      // complete at 254 bytes.
      if (data.size() >= head_end + 4 + length) return;
    }
    const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

void DeltaLatency(benchmark::State& state) {
  using namespace tavolet;
  Listener listener;
  auto gateway = ai::create_llm_gateway();
  if (listener.port == 0 || !gateway) {
    state.SkipWithError("no local socket or gateway");
    return;
  }
  const ai::ResolvedAiProvider provider{
      "http://127.0.0.1:" + std::to_string(listener.port) + "/chat/completions",
      "bench",
      {},
      ai::AiBackendKind::custom};
  std::mutex mutex;
  std::condition_variable received;
  // The mutex guards pieces and last_piece, which the consumer thread writes and the timing loop
  // reads.
  std::uint64_t pieces = 0;
  Clock::time_point last_piece;
  ai::LlmCompletionOptions options;
  options.max_answer_characters = UINT64_MAX;
  // The request runs on its own thread because this one plays the provider and must accept and
  // answer it.
  std::jthread consumer([&] {
    (void)ai::stream_llm_completion(**gateway, provider, {{}, "hi", std::nullopt}, options, {},
                                    [&](std::string_view) {
                                      std::lock_guard guard(mutex);
                                      // The time is taken inside the sink, so waking the waiting
                                      // thread is not part of the latency.
                                      last_piece = Clock::now();
                                      ++pieces;
                                      received.notify_all();
                                    });
  });
  const int client = ::accept(listener.fd, nullptr, nullptr);
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  read_request(client);
  write_all(client, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
  const std::string event =
      "data: {\"choices\":[{\"delta\":{\"content\":\"piece \"},\"finish_reason\":null}]}\n\n";
  std::vector<double> latencies;
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    // The count is read before the write, so a piece that arrives before the wait begins still
    // satisfies the predicate.
    const auto before = pieces;
    lock.unlock();
    const auto written = Clock::now();
    write_all(client, event);
    lock.lock();
    received.wait(lock, [&] { return pieces > before; });
    const double seconds = std::chrono::duration<double>(last_piece - written).count();
    latencies.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  // The end marker and the close finish the stream and must come before the join, which waits for
  // the consumer.
  write_all(client, "data: [DONE]\n\n");
  ::close(client);
  consumer.join();
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    // With 2,000 sorted samples these are indexes 1000 and 1980; 1e6 turns seconds into
    // microseconds.
    state.counters["median_us"] = latencies[latencies.size() / 2] * 1e6;
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100] * 1e6;
  }
}

// Manual time counts only what SetIterationTime receives, so locking and storing the samples stay
// out.
BENCHMARK(DeltaLatency)->UseManualTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
