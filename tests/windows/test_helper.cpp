// A Windows program that the end-to-end tests run under wine beside qz.exe, to set up what
// only another Windows process can: a file held open, a terminal's named pipe, a console
// whose mode a parent chose.
//
//   hold <path> <ms>            opens path (or the first file matching "dir\prefix*") for
//                               reading without delete sharing, prints "held", keeps it
//                               open for ms milliseconds (0: until standard input ends)
//   pipe <name> <program> ...   runs program with standard output and error on a named pipe
//                               called name, and copies what it writes to standard output
//   console-mode <program> ...  turns escape sequences off on its console, runs program in
//                               it, and prints the console's output mode before and after
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

std::wstring commandLine(int argc, wchar_t** argv, int from) {
  std::wstring cmd;
  for (int i = from; i < argc; ++i) cmd += (cmd.empty() ? L"" : L" ") + quoteArg(argv[i]);
  return cmd;
}

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Starts the command line with the given standard handles (nullptr: this program's).
PROCESS_INFORMATION start(std::wstring cmd, HANDLE out, HANDLE err) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out ? out : GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = err ? err : GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "helper: cannot start the program: %lu\n", GetLastError());
    std::exit(100);
  }
  CloseHandle(pi.hThread);
  return pi;
}

int exitCodeOf(PROCESS_INFORMATION pi) {
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

int hold(const std::wstring& target, DWORD ms) {
  // "dir\prefix*": the first file that matches, once there is one.
  std::wstring path = target;
  const ULONGLONG end = GetTickCount64() + 20000;
  HANDLE h = INVALID_HANDLE_VALUE;
  while (GetTickCount64() < end) {
    if (target.ends_with(L"*")) {
      WIN32_FIND_DATAW data;
      HANDLE find = FindFirstFileW(target.c_str(), &data);
      if (find == INVALID_HANDLE_VALUE) {
        Sleep(5);
        continue;
      }
      FindClose(find);
      path = target.substr(0, target.find_last_of(L'\\') + 1) + data.cFileName;
    }
    h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    Sleep(5);
  }
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "helper: cannot open %ls: %lu\n", path.c_str(), GetLastError());
    return 1;
  }
  say("held\n");
  if (ms > 0) {
    Sleep(ms);
  } else {
    char buf[256];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
    }
  }
  CloseHandle(h);
  say("released\n");
  return 0;
}

int pipe(const std::wstring& name, const std::wstring& cmd) {
  const std::wstring path = L"\\\\.\\pipe\\" + name;
  HANDLE server = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   65536, 65536, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return 101;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE client = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
  if (client == INVALID_HANDLE_VALUE) return 102;
  PROCESS_INFORMATION pi = start(cmd, client, client);
  CloseHandle(client);
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(server, buf, sizeof buf, &n, nullptr) && n > 0) {
    std::fwrite(buf, 1, n, stdout);
  }
  std::fflush(stdout);
  return exitCodeOf(pi);
}

int consoleMode(const std::wstring& cmd) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(out, &mode)) return 103;
  SetConsoleMode(out, mode & ~ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  GetConsoleMode(out, &mode);
  std::printf("before:%lu\n", mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  std::fflush(stdout);
  int code = exitCodeOf(start(cmd, nullptr, nullptr));
  GetConsoleMode(out, &mode);
  std::printf("after:%lu\n", mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // What it prints is read by the tests as it stands: "\n", not the C library's "\r\n".
  _setmode(_fileno(stdout), _O_BINARY);
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"hold" && argc == 4) return hold(argv[2], static_cast<DWORD>(_wtoi(argv[3])));
  if (mode == L"pipe" && argc > 3) return pipe(argv[2], commandLine(argc, argv, 3));
  if (mode == L"console-mode" && argc > 2) return consoleMode(commandLine(argc, argv, 2));
  std::fputs("usage: qz_test_helper hold|pipe|console-mode ...\n", stderr);
  return 2;
}
