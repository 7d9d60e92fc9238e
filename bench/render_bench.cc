// The viewer's render in its sandbox (a child process, util/sandbox.h)
// against the same decoding in the calling process, and against
// vipsthumbnail, on the files given (a 1000-pixel render each, median of
// RUNS); then the peak memory of the process that asks for a render and of
// the render child, for each decompression bomb the viewer's tests make.
// Prints figures; asserts nothing.
//
//   render_bench RUNS FILE...

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips.h>
#include <vips/vector.h>

#include "bench/median.h"
#include "tests/viewer/image_fixtures.h"
#include "decode/render.h"
#include "decode/sniff.h"

namespace {

// `pause` between runs, untimed: time for a child started ahead to be
// ready, as it is between a worker's requests.
double MedianSeconds(int runs, const std::function<void()>& action,
                     std::chrono::milliseconds pause = {}) {
  action();  // warm: libraries loaded, files in the page cache
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    std::this_thread::sleep_for(pause);
    const auto start = std::chrono::steady_clock::now();
    action();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return scan::bench::Median(times);
}

void Run(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

long SelfPeakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  scan::RunRenderChildIfAsked(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: render_bench RUNS FILE...\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const scan::RenderLimits limits = scan::RenderLimitsSetting();

  // The bombs first, while this process has decoded nothing itself: its
  // peak is that of a worker that only asks.
  std::printf("peak memory for each bomb (this process asks, the child decodes)\n");
  const struct {
    const char* name;
    std::string bytes;
    int width;
  } bombs[] = {
      {"interlaced 16-bit RGBA PNG 10000x10000", scan::testing::MakeInterlacedPngBomb(10000), 1000},
      {"progressive JPEG 10000x10000", scan::testing::MakeProgressiveJpegBomb(10000), 1000},
      {"nested-form PDF 4^24", scan::testing::MakeNestedFormPdf(24, 4), 1000},
      {"1x5000 PNG at w=2000", scan::testing::MakeImage(".png", 1, 5000), 2000},
      {"one-bit PNG 60000x60000", scan::testing::MakePngBomb(60000), 1000},
  };
  for (const auto& b : bombs) {
    scan::RenderCost cost;
    std::string outcome;
    try {
      outcome = std::to_string(
                    scan::RenderPage(b.bytes, scan::SniffFormat(b.bytes), 1, b.width, limits, &cost)
                        .size()) +
                " bytes of PNG";
    } catch (const scan::RenderRefused& e) {
      outcome = std::string("refused: ") + e.what();
    }
    std::printf("    %-40s %7zu bytes stored: asker %6.1f MiB, child %6.1f MiB, %6.2f s; %s\n",
                b.name, b.bytes.size(), SelfPeakKib() / 1024.0, cost.peak_rss_kib / 1024.0,
                cost.seconds, outcome.substr(0, 100).c_str());
  }

  std::printf("1000-pixel render, median of %d: in the process, in the sandbox (child started "
              "ahead), vipsthumbnail\n",
              runs);
  scan::StartRenderer();
  for (int k = 2; k < argc; ++k) {
    std::ifstream in(argv[k], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    const scan::ImageFormat format = scan::SniffFormat(bytes);
    scan::RenderCost cost;
    // Every figure with the same pause between renders, as between a
    // worker's requests.
    constexpr std::chrono::milliseconds kPause{200};
    const double here = MedianSeconds(
        runs, [&] { scan::RenderPageInProcess(bytes, format, 1, 1000, limits); }, kPause);
    // As a CGI viewer renders, a child started for the page; as a FastCGI
    // worker does, a child started ahead while the one before decoded.
    const double cold = MedianSeconds(
        runs, [&] { scan::RenderPage(bytes, format, 1, 1000, limits, &cost); }, kPause);
    scan::RenderLimits ahead = limits;
    ahead.keep_spare = true;
    const auto sandboxed = [&] { scan::RenderPage(bytes, format, 1, 1000, ahead, &cost); };
    const double child = MedianSeconds(runs, sandboxed, kPause);
    // Renders one after the other leave the next child no time to start.
    const double back_to_back = MedianSeconds(runs, sandboxed);
    const std::string out = "/tmp/render-bench-" + std::to_string(getpid()) + ".png";
    // The same decoding without run-time code generation, which the child
    // goes without (its filter allows no memory that is made executable).
    vips_vector_set_enabled(FALSE);
    const double plain = MedianSeconds(
        runs, [&] { scan::RenderPageInProcess(bytes, format, 1, 1000, limits); }, kPause);
    vips_vector_set_enabled(TRUE);
    const double thumb = MedianSeconds(runs, [&] {
      Run({"vipsthumbnail", argv[k], "--size", "1000x8000>", "-o", out + "[compression=6]"});
    }, kPause);
    std::remove(out.c_str());
    std::printf("    %s (%.1f MiB): %7.1f ms, %7.1f ms (+%.0f%%), %7.1f ms (sandbox/vipsthumbnail "
                "%.2f); child peak %.1f MiB\n"
                "        child started for the render %.1f ms (+%.0f%%); started ahead but "
                "renders back to back %.1f ms (+%.0f%%)\n"
                "        in the process without run-time code generation %.1f ms: the sandbox "
                "adds %+.0f%% to the same decoding\n",
                argv[k], bytes.size() / 1048576.0, here * 1000, child * 1000,
                (child / here - 1) * 100, thumb * 1000, child / thumb, cost.peak_rss_kib / 1024.0,
                cold * 1000, (cold / here - 1) * 100, back_to_back * 1000,
                (back_to_back / here - 1) * 100, plain * 1000, (child / plain - 1) * 100);
  }
  return 0;
}
