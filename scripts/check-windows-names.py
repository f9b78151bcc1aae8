#!/usr/bin/env python3
"""Checks that the system's units build with windows.h in scope.

1. Every .cpp of the units above platform/ (and the Qt-free settings units)
   passes a syntax-only compile by the mingw-w64 compiler with winsock2.h and
   windows.h included first, as the Windows edition will see them.
2. No identifier in our code (strings and comments aside) is the name of a
   macro those headers define: such a name compiles today only by luck of
   what the macro expands to.

Exit 0 when both hold, 1 with the offenders listed, 77 when the compiler is
not installed (CTest reports a skip).
"""
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CXX = 'x86_64-w64-mingw32-g++-posix'
UNIT_DIRS = ['common', 'control', 'liveaudio', 'service']
SETTINGS_UNITS = ['settings/SettingsFormLogic.cpp', 'settings/SettingsCommandLine.cpp',
                  'settings/SettingsLayout.cpp', 'settings/tolvanecfg.cpp']
# Every folder of ours whose identifiers must not collide.
CODE_DIRS = ['common', 'control', 'liveaudio', 'service', 'settings', 'platform', 'tools',
             'tests', 'bench', 'packaging']
# Names the C and C++ libraries own that windows.h also defines as macros;
# we only meet them through those libraries (std::min(a, b) is written
# (std::min)(a, b) or with template arguments where windows.h may be seen).
LIBRARY_NAMES = {'min', 'max', 'errno', 'stdin', 'stdout', 'stderr', 'assert', 'NULL',
                 'offsetof', 'va_start', 'va_end', 'va_arg', 'va_copy', 'INT8_MAX',
                 'UINT32_MAX', 'INT32_MAX', 'INT64_MAX', 'UINT64_MAX', 'SIZE_MAX',
                 'INT16_MAX', 'INT16_MIN', 'INT32_MIN', 'UINT16_MAX', 'UINT8_MAX',
                 'INT8_MIN', 'INT64_MIN', 'EOF', 'EINTR', 'EAGAIN', 'ENOENT', 'EEXIST',
                 'EWOULDBLOCK', 'SEEK_SET', 'SEEK_CUR', 'SEEK_END', 'BUFSIZ', 'FILENAME_MAX',
                 'CHAR_BIT', 'INT_MAX', 'INT_MIN', 'UINT_MAX', 'LONG_MAX', 'PATH_MAX'}


POSIX_HEADERS = ['cerrno', 'cstdio', 'cstdlib', 'cstring', 'strings.h', 'unistd.h', 'poll.h',
                 'sys/socket.h', 'sys/un.h', 'netinet/in.h', 'netinet/tcp.h', 'arpa/inet.h',
                 'netdb.h', 'fcntl.h', 'signal.h', 'time.h']
# POSIX variables and fields that windows.h happens to define as macros.
POSIX_NAMES = {'environ', 's_addr', 'strcasecmp', 'strncasecmp'}
# Windows' own type names and the vocabulary of the audio library and the
# message loop we no longer speak: typedefs, so no macro list shows them.
BANNED = re.compile(r'^(DWORD|QWORD|BOOL|HSTREAM|HANDLE|HWND|WPARAM|LPARAM|LRESULT|UINT|'
                    r'BASS_\w+|Bass[A-Z]\w*|WM_\w+|PBT_\w+|SERVICE_CONTROL_\w+)$')


def units():
    found = []
    for d in UNIT_DIRS:
        for name in sorted(os.listdir(os.path.join(ROOT, d))):
            if name.endswith('.cpp'):
                found.append(f'{d}/{name}')
    return found + SETTINGS_UNITS


def compile_unit(path):
    cmd = [CXX, '-std=c++20', '-fsyntax-only', '-include', 'winsock2.h', '-include',
           'windows.h', '-I', ROOT, '-DORDWYN_VERSION="0"', os.path.join(ROOT, path)]
    r = subprocess.run(cmd, capture_output=True, text=True)
    return path, r.returncode, r.stderr


def windows_macros():
    r = subprocess.run([CXX, '-std=c++20', '-dM', '-E', '-include', 'winsock2.h', '-include',
                        'windows.h', '-x', 'c++', os.devnull], capture_output=True, text=True,
                       check=True)
    names = set()
    for line in r.stdout.splitlines():
        m = re.match(r'#define\s+([A-Za-z_][A-Za-z0-9_]*)', line)
        if m and not m.group(1).startswith('_'):
            names.add(m.group(1))
    # Names that the C library and POSIX define too (socket options, error
    # numbers) are the system's own, used as the system spells them.
    posix = ''.join(f'#include <{h}>\n' for h in POSIX_HEADERS)
    r = subprocess.run(['c++', '-std=c++20', '-dM', '-E', '-x', 'c++', '-'], input=posix,
                       capture_output=True, text=True, check=True)
    for line in r.stdout.splitlines():
        m = re.match(r'#define\s+([A-Za-z_][A-Za-z0-9_]*)', line)
        if m:
            names.discard(m.group(1))
    return names - LIBRARY_NAMES - POSIX_NAMES


CODE = re.compile(r'''//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'|^\s*#\s*include[^\n]*''',
                  re.S | re.M)
IDENT = re.compile(r'\b[A-Za-z_][A-Za-z0-9_]*\b')


def identifiers(path):
    with open(path, encoding='utf-8') as f:
        text = CODE.sub(' ', f.read())
    for n, line in enumerate(text.split('\n'), 1):
        for m in IDENT.finditer(line):
            yield n, m.group(0)


def main():
    if shutil.which(CXX) is None:
        print(f'{CXX} not installed: skipped (Debian package g++-mingw-w64-x86-64-posix)')
        return 77
    failed = False
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for path, rc, err in pool.map(compile_unit, units()):
            if rc != 0:
                failed = True
                first = [l for l in err.splitlines() if 'error' in l][:3]
                print(f'does not compile with windows.h: {path}')
                for l in first:
                    print('    ' + l.replace(ROOT + '/', ''))
    macros = windows_macros()
    clashes = {}
    for d in CODE_DIRS:
        for dp, _, files in os.walk(os.path.join(ROOT, d)):
            # The Windows implementation speaks Windows's own names.
            if os.sep + 'corpus' in dp or os.sep + 'win32' in dp:
                continue
            rel_dir = os.path.relpath(dp, ROOT).split(os.sep)
            # Windows' own code speaks Windows' own names: the win32/ folders
            # and the Windows helper programs of the tests under Wine.
            if 'win32' in rel_dir or rel_dir[:2] == ['tests', 'wine']:
                continue
            for name in files:
                if not name.endswith(('.h', '.cpp')):
                    continue
                path = os.path.join(dp, name)
                rel = os.path.relpath(path, ROOT)
                for n, ident in identifiers(path):
                    if ident in macros or BANNED.match(ident):
                        clashes.setdefault(ident, []).append(f'{rel}:{n}')
    for ident in sorted(clashes):
        failed = True
        where = clashes[ident]
        print(f'windows.h or vendor name used as a name: {ident} ({", ".join(where[:4])}'
              f'{", ..." if len(where) > 4 else ""})')
    if not failed:
        print(f'{len(units())} units compile with windows.h; no name is a windows.h macro')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
