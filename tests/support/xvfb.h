// An Xvfb server for tests that need a real X display; no display where
// Xvfb is missing.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

// An Xvfb server on a display number of its own choosing. It holds the
// test's standard output and error as the test does, so it must never
// outlive the test: a runner that reads them would wait for it to the
// timeout. It ends with the thread that made it, even one that dies.
struct xvfb {
    pid_t pid = -1;
    std::string display;

    xvfb()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                _exit(127);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes the digits and the newline in separate writes: read up
        // to the newline. No newline (the server failed, or never got ready)
        // leaves no display.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string number;
        char c = 0;
        while (pid > 0 && number.size() < 16) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1 || read(fds[0], &c, 1) != 1 ||
                c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        if (c == '\n' && !number.empty())
            display = ":" + number;
        else
            stop();
    }
    ~xvfb() { stop(); }
    // Ends the server, killed when it does not end in time; a box still
    // shown on it then fails instead of hanging.
    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
    }
};
