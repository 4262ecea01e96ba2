// What the score listing costs through the transfer channel, next to the
// curl command line tool's own name-only listing of the same folder (plus
// the one sort the game's list needs), and how long quitting takes while a
// transfer hangs. Prints figures; judges nothing.
//
//   korvala_transfer_bench [names]     (default 100000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ftp_fixture.h"
#include "system/transfer/curl_channel.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace korvala;
using namespace korvala::transfer_test;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs a program and returns what it wrote on stdout.
std::string capture(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start " + args[0]);
    }
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::size_t stop = end > pos && text[end - 1] == '\r' ? end - 1 : end;
        if (stop > pos) names.emplace_back(text, pos, stop - pos);
        pos = end + 1;
    }
    return names;
}

struct Bench {
    WindowThread window;
    int reports = 0;

    std::unique_ptr<CurlChannel> open() {
        // The server speaks plain FTP: allowed as plain-ftp allows it.
        auto channel = std::make_unique<CurlChannel>(
            window.poster(), [](const std::string&) { return std::optional<fs::path>(); }, percentName,
            Trust{{}, {}, true}, CurlChannel::Limits{});
        channel->stateChanged = [this](int) { ++reports; };
        return channel;
    }
};

ChannelSettings settingsFor(const FtpServer& server, const char* timeout) {
    ChannelSettings s;
    s.URL = server.url();
    s.UserName = "korvala";
    s.Password = "secret";
    s.RequestTimeout = timeout;
    return s;
}

TransferRequest listing() {
    TransferRequest r;
    r.kind = TransferRequest::Kind::Listing;
    r.operation = "DIR Korvala/";
    r.folder = "Korvala/";
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int names = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = 7;

    TempDir dir;
    fs::path home = dir.path() / "home";
    fs::create_directories(home / "Korvala");
    char name[64];
    for (int i = 0; i < names; ++i) {
        std::snprintf(name, sizeof name, "Player %06d %d", (i * 7919) % names, i % 1000);
        std::ofstream(home / "Korvala" / name);
    }
    FtpServer server(home, {});
    std::string url = "ftp://korvala:secret@127.0.0.1:" + std::to_string(server.port()) + "/Korvala/";

    std::printf("Score listing of %d names from a local FTP server (median of %d runs)\n", names, runs);

    // Through the channel: execute, report on the window thread, read all
    // chunks of 4096 bytes.
    Bench bench;
    auto channel = bench.open();
    std::vector<double> toReport, toRead, channelTotal;
    std::size_t channelNames = 0;
    for (int run = 0; run <= runs; ++run) {
        int before = bench.reports;
        auto t0 = Clock::now();
        channel->execute(settingsFor(server, "50"), listing());
        bench.window.runUntil([&] { return bench.reports > before; }, std::chrono::seconds(60));
        auto t1 = Clock::now();
        std::string text;
        for (std::string part = channel->getChunk(4096); !part.empty(); part = channel->getChunk(4096)) text += part;
        auto t2 = Clock::now();
        channelNames = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        if (run == 0) continue;  // warm-up
        toReport.push_back(seconds(t1 - t0));
        toRead.push_back(seconds(t2 - t1));
        channelTotal.push_back(seconds(t2 - t0));
    }

    // The command line tool's name-only listing, plus one sort.
    std::vector<double> cliTotal, cliSort;
    std::size_t cliNames = 0;
    for (int run = 0; run <= runs; ++run) {
        auto t0 = Clock::now();
        std::vector<std::string> got = lines(capture({"/usr/bin/curl", "-s", "--list-only", url}));
        auto t1 = Clock::now();
        std::sort(got.begin(), got.end());
        auto t2 = Clock::now();
        cliNames = got.size();
        if (run == 0) continue;
        cliTotal.push_back(seconds(t2 - t0));
        cliSort.push_back(seconds(t2 - t1));
    }

    double ours = median(channelTotal), theirs = median(cliTotal);
    std::printf("  channel: %.3f s to the report + %.4f s reading chunks = %.3f s (%zu names)\n", median(toReport),
                median(toRead), ours, channelNames);
    std::printf("  curl --list-only + sort: %.3f s, of which the sort %.3f s (%zu names)\n", theirs, median(cliSort),
                cliNames);
    std::printf("  ratio channel / command line: %.2fx (target at most 1.50x)\n", ours / theirs);

    // Quitting while a transfer hangs: the channel's destructor.
    std::printf("Destroying a channel mid-transfer (median and worst of %d)\n", runs);
    for (const char* mode : {"silent", "stall"}) {
        ServerOptions options;
        options.mode = mode;
        FtpServer hanging(home, options);
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            Bench b;
            auto c = b.open();
            c->execute(settingsFor(hanging, "50"), listing());
            std::this_thread::sleep_for(std::chrono::milliseconds(mode == std::string("stall") ? 1500 : 300));
            auto t0 = Clock::now();
            c.reset();
            times.push_back(seconds(Clock::now() - t0));
        }
        std::printf("  %s server: %.4f s median, %.4f s worst (target under 1 s)\n",
                    mode == std::string("silent") ? "silent" : "stalled mid-listing", median(times),
                    *std::max_element(times.begin(), times.end()));
    }
    return 0;
}
