#include "platform/process.h"

#include "platform/win_text.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace platform {

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const
    {
        if (handle && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const
    {
        DeleteProcThreadAttributeList(list);
        HeapFree(GetProcessHeap(), 0, list);
    }
};
using AttributeList = std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter>;

// What the object shares with the thread that drains the child's output, which may outlive it.
struct Captured {
    std::mutex mutex;
    std::string output;
};

// Reads the pipe to its end, which comes when the child (and whatever inherited its end) has
// closed it, so that the child never blocks on a full pipe.
void drain(Handle pipe, std::shared_ptr<Captured> captured)
{
    char buffer[8192];
    DWORD got = 0;
    while (ReadFile(pipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        std::lock_guard<std::mutex> lock(captured->mutex);
        captured->output.append(buffer, got);
    }
}

// Our starts take turns, so that the inheritable ends of one start never reach another's child
// where the system ignores the handle list.
std::mutex start_mutex;

Handle open_null(DWORD access)
{
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE handle = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// Only the child's standard handles are handed down, none of the others this process holds
// inheritable (another library's sockets or files).
AttributeList handle_list_attribute(HANDLE* handles, size_t count)
{
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    AttributeList list(static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size)));
    if (!list)
        return nullptr;
    if (!InitializeProcThreadAttributeList(list.get(), 1, 0, &size)) {
        HeapFree(GetProcessHeap(), 0, list.release());
        return nullptr;
    }
    if (!UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                   nullptr, nullptr))
        return nullptr;
    return list;
}

}  // namespace

struct ChildProcess::State {
    Handle process;
    // Our end of the child's input pipe, until the request to end has been written.
    Handle input;
    std::mutex input_mutex;
    std::shared_ptr<Captured> captured;
    std::thread drainer;
    std::mutex drainer_mutex;
    std::atomic<bool> killed{false};

    bool ended() const { return WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0; }

    // Once the child has ended its output is complete when the drainer has seen the pipe's end.
    void finish_output()
    {
        std::lock_guard<std::mutex> lock(drainer_mutex);
        if (drainer.joinable())
            drainer.join();
    }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The child goes on; a drainer that still reads keeps what it shares alive and ends with the pipe.
ChildProcess::~ChildProcess()
{
    std::lock_guard<std::mutex> lock(state_->drainer_mutex);
    if (state_->drainer.joinable())
        state_->drainer.detach();
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                                                  const ChildOptions& options, std::string* error)
{
    auto fail = [&](const std::string& text) -> std::unique_ptr<ChildProcess> {
        if (error)
            *error = text + ": '" + program + "'";
        return nullptr;
    };

    // A NUL would cut the command line short, and a quote cannot stand in a Windows path.
    if (program.empty() || program.find('\0') != std::string::npos || program.find('"') != std::string::npos)
        return fail("not a program path");
    std::vector<std::wstring> wide_arguments;
    for (const std::string& argument : arguments) {
        if (argument.find('\0') != std::string::npos)
            return fail("an argument holds a NUL character");
        wide_arguments.push_back(win::to_wide(argument));
    }
    const std::wstring wide_program = win::to_wide(program);
    const std::wstring line = windows_command_line(wide_program, wide_arguments);
    std::vector<wchar_t> writable_line(line.begin(), line.end());
    writable_line.push_back(L'\0');
    const std::wstring folder = win::to_wide(options.working_folder);

    std::lock_guard<std::mutex> turn(start_mutex);

    // The child's standard input: the null device, or the read end of a pipe whose write end only
    // we hold, for the request to end.
    Handle input;
    Handle input_write;
    if (options.input_pipe) {
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!CreatePipe(&read_end, &write_end, nullptr, 0))
            return fail(win::error_text(GetLastError()));
        input.reset(read_end);
        input_write.reset(write_end);
        if (!SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            return fail(win::error_text(GetLastError()));
    } else {
        input = open_null(GENERIC_READ);
        if (!input)
            return fail(win::error_text(GetLastError()));
    }

    const bool captured = options.capture_output || options.capture_error;
    Handle pipe_write;
    Handle pipe_read;
    if (captured) {
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!CreatePipe(&read_end, &write_end, nullptr, 0))
            return fail(win::error_text(GetLastError()));
        pipe_read.reset(read_end);
        pipe_write.reset(write_end);
        if (!SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            return fail(win::error_text(GetLastError()));
    }
    Handle null_output;
    if (!options.capture_output || !options.capture_error) {
        null_output = open_null(GENERIC_WRITE);
        if (!null_output)
            return fail(win::error_text(GetLastError()));
    }
    HANDLE output = options.capture_output ? pipe_write.get() : null_output.get();
    HANDLE error_output = options.capture_error ? pipe_write.get() : null_output.get();

    HANDLE inherited[3] = {input.get(), output, nullptr};
    size_t inherited_count = 2;
    if (error_output != output)
        inherited[inherited_count++] = error_output;
    AttributeList attributes = handle_list_attribute(inherited, inherited_count);
    if (!attributes)
        return fail(win::error_text(GetLastError()));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = error_output;
    if (options.hide_window) {
        startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
    }
    startup.lpAttributeList = attributes.get();

    PROCESS_INFORMATION info{};
    if (!CreateProcessW(wide_program.c_str(), writable_line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info))
        return fail(win::error_text(GetLastError()));
    CloseHandle(info.hThread);

    auto state = std::make_unique<State>();
    state->process.reset(info.hProcess);
    // The child holds its own copies now; ours would keep the pipe from ever reaching its end.
    input.reset();
    pipe_write.reset();
    null_output.reset();
    state->input = std::move(input_write);
    if (captured) {
        state->captured = std::make_shared<Captured>();
        state->drainer = std::thread(drain, std::move(pipe_read), state->captured);
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(state)));
}

int ChildProcess::wait()
{
    WaitForSingleObject(state_->process.get(), INFINITE);
    state_->finish_output();
    return exit_code();
}

bool ChildProcess::wait_for(std::chrono::milliseconds timeout)
{
    const auto count = timeout.count();
    const DWORD limit = count <= 0                                  ? 0
                        : count >= static_cast<long long>(INFINITE) ? INFINITE - 1
                                                                    : static_cast<DWORD>(count);
    if (WaitForSingleObject(state_->process.get(), limit) != WAIT_OBJECT_0)
        return false;
    state_->finish_output();
    return true;
}

bool ChildProcess::running()
{
    return !state_->ended();
}

void ChildProcess::kill()
{
    // A child that has ended already cannot be terminated, so its own status stands.
    if (!state_->ended() && TerminateProcess(state_->process.get(), 1))
        state_->killed = true;
    wait();
}

void ChildProcess::terminate(std::chrono::milliseconds grace)
{
    // A hidden console child of a program without a console cannot be sent a console break. ffmpeg
    // reads its keys from a pipe as from a console: "q" asks it to write out what it holds and end.
    // A child without that pipe has no request it would honour, and is ended by force at once.
    Handle input;
    {
        std::lock_guard<std::mutex> lock(state_->input_mutex);
        input = std::move(state_->input);
    }
    if (input && !state_->ended()) {
        DWORD written = 0;
        WriteFile(input.get(), "q", 1, &written, nullptr);
        input.reset();
        if (wait_for(grace))
            return;
    }
    kill();
}

int ChildProcess::exit_code()
{
    if (!state_->ended() || state_->killed)
        return -1;
    DWORD code = 0;
    if (!GetExitCodeProcess(state_->process.get(), &code))
        return -1;
    return static_cast<int>(code);
}

std::string ChildProcess::output()
{
    if (!state_->captured)
        return std::string();
    std::lock_guard<std::mutex> lock(state_->captured->mutex);
    return state_->captured->output;
}

}  // namespace platform
