// An Xvfb server for tests that need a real X display; no display where
// Xvfb is missing.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// An Xvfb server on a display number of its own choosing.
struct xvfb {
    pid_t pid = -1;
    std::string display;

    xvfb()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes the digits and the newline in separate writes: read up
        // to the newline. No newline (the server failed) leaves no display.
        std::string number;
        char c = 0;
        while (pid > 0 && number.size() < 16 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (c == '\n' && !number.empty())
            display = ":" + number;
    }
    ~xvfb() { stop(); }
    // Ends the server; a box still shown on it then fails instead of hanging.
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};
