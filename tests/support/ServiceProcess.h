#pragma once
// One of our headless services (pelorin-repeater, pelorin-companion, ...) run as a child
// process for a test: argument list, standard output and error collected, SIGTERM to stop.
// The child also dies with the test process.
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ServiceProcess {
public:
    // Starts argv[0] (a path) with the rest as its arguments; throws std::runtime_error.
    explicit ServiceProcess(std::vector<std::string> argv);
    // terminalInput: standard input is a terminal of the test's (a pseudo-terminal), so the
    // child may ask a person; writeInput types on it.
    ServiceProcess(std::vector<std::string> argv, bool terminalInput);
    // Kills the child if it still runs.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Everything the child wrote to stdout and stderr so far.
    std::string output() const;
    // Waits until the output holds text; returns the whole line it stands in ("" on time-out
    // or when the child ended without writing it).
    std::string waitForLine(const std::string& text, int ms = 20000) const;
    // Waits for the child to end by itself; its wait status, or -1 on time-out.
    int waitExit(int ms);
    // SIGTERM, then waits; the wait status, or -1 when it had to be killed.
    int terminate(int ms = 20000);
    bool running();
    // Types text on the child's terminal (terminalInput only).
    void writeInput(const std::string& text);
    // Types answer for each time prompt stands in the output and was not answered yet, now
    // and from now on (terminalInput only); an empty answer stops it.
    void answerEach(const std::string& prompt, const std::string& answer);

private:
    void answerPrompts();  // under m_
    void reap(int status);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int terminalFd_ = -1;
    std::string prompt_, answer_;
    size_t promptScan_ = 0;
    std::thread reader_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::string out_;
    bool outClosed_ = false;
    bool exited_ = false;
    int status_ = 0;
};

// Path of a program built in this tree (PELORIN_BINARY_DIR/bin/NAME).
std::string ServiceBinary(const std::string& name);
// The port number after `key` in text (e.g. "viewers on 127.0.0.1:" -> 40123), -1 when absent.
int PortAfter(const std::string& text, const std::string& key);
// CPU seconds the process has used so far (all its threads), -1 when it cannot be read.
double CpuSeconds(pid_t pid);
