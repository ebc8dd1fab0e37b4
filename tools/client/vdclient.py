#!/usr/bin/env python3
"""Command-line client of the VIDivovad protocol.

  vdclient [--host H] [--port P] [--user U --password W] burn DIR [options]
  vdclient ... audio TRACK.wav|.mp3|.ogg ...
  vdclient ... image DIR OUT.iso
  vdclient ... blank [fast|all]
  vdclient ... status

It speaks the line protocol: one command per line, arguments escaped with
%XX / %uXXXX (protocol version 4), and exactly one final "OK"/"ERR" reply per
command with "HINT"/"INFO"/numbered messages before it.
"""
import argparse
import os
import socket
import sys
import time


def escape(text):
    """Escapes one argument for protocol version 4."""
    out = []
    for ch in text:
        c = ord(ch)
        if 33 <= c <= 126 and ch != '%':
            out.append(ch)
        elif c <= 255:
            out.append('%%%02X' % c)
        else:
            out.append('%%u%04X' % c)
    return ''.join(out)


class ProtocolError(Exception):
    pass


class Client:
    def __init__(self, host='127.0.0.1', port=12411, timeout=600, on_line=None):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b''
        self.on_line = on_line
        self.sock.sendall(b'ZKTP\n')
        self.greeting = self.reply()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def readline(self):
        while b'\n' not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                if self.buf:
                    line, self.buf = self.buf, b''
                    return line.decode('latin-1')
                raise ProtocolError('connection closed by server')
            self.buf += data
        line, self.buf = self.buf.split(b'\n', 1)
        return line.decode('latin-1')

    def readexact(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(max(65536, n - len(self.buf)))
            if not data:
                raise ProtocolError('connection closed by server')
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def reply(self):
        """Reads lines up to the final reply; returns (ok, text, lines)."""
        lines = []
        while True:
            line = self.readline()
            if line.startswith('OK ') or line == 'OK':
                return True, line[3:], lines
            if line.startswith('ERR ') or line == 'ERR':
                return False, line[4:], lines
            lines.append(line)
            if self.on_line:
                self.on_line(line)

    def send(self, word, *args, data=None):
        line = ' '.join([word] + [escape(str(a)) for a in args]) + '\n'
        self.sock.sendall(line.encode('latin-1'))
        if data is not None:
            self.sock.sendall(data)

    def command(self, word, *args, data=None, check=True):
        self.send(word, *args, data=data)
        ok, text, lines = self.reply()
        if check and not ok:
            raise ProtocolError('%s: %s' % (word, text))
        return ok, text, lines


def upload_tree(client, root):
    count = 0
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel = os.path.relpath(dirpath, root)
        if rel != '.':
            st = os.stat(dirpath)
            client.command('mkdir', rel, '%o' % (st.st_mode & 0o7777), int(st.st_mtime))
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            relpath = name if rel == '.' else os.path.join(rel, name)
            st = os.stat(path)
            with open(path, 'rb') as f:
                client.command('putFileStart', relpath)
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    client.command('putFileContinue', len(chunk), data=chunk)
            client.command('putFileEnd', '%o' % (st.st_mode & 0o7777), int(st.st_mtime))
            count += 1
    return count


def progress_printer():
    state = {'last': None}

    def show(line):
        if line.startswith('HINT percentDone'):
            try:
                pct = int(line.split()[2])
            except (IndexError, ValueError):
                return
            bar = '#' * (pct // 2)
            sys.stdout.write('\r[%-50s] %3d%%' % (bar, pct))
            sys.stdout.flush()
            state['last'] = pct
        else:
            if state['last'] is not None:
                sys.stdout.write('\n')
                state['last'] = None
            print(line)
    return show


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--host', default='127.0.0.1')
    ap.add_argument('--port', type=int, default=12411)
    ap.add_argument('--user')
    ap.add_argument('--password')
    sub = ap.add_subparsers(dest='cmd', required=True)
    b = sub.add_parser('burn', help='burn a folder')
    b.add_argument('dir')
    b.add_argument('--medium', default='CD-R')
    b.add_argument('--copies', type=int, default=1)
    b.add_argument('--speed', type=int)
    b.add_argument('--verify', action='store_true')
    b.add_argument('--volume-id')
    b.add_argument('--joliet', action='store_true')
    b.add_argument('--rock-ridge', action='store_true')
    b.add_argument('--accept-empty', action='store_true', default=True)
    a = sub.add_parser('audio', help='burn an audio CD, one track per file (WAV, MP3, Ogg)')
    a.add_argument('tracks', nargs='+')
    a.add_argument('--speed', type=int)
    i = sub.add_parser('image', help='build the ISO image of a folder and save it')
    i.add_argument('dir')
    i.add_argument('out')
    k = sub.add_parser('blank', help='blank a rewritable medium')
    k.add_argument('mode', nargs='?', default='fast')
    sub.add_parser('status', help='show the greeting')
    args = ap.parse_args(argv)

    client = Client(args.host, args.port, on_line=progress_printer())
    ok, text, lines = client.greeting
    if not ok:
        print('server refused: ' + text, file=sys.stderr)
        return 1
    client.command('setProtocol', 4)
    if args.user:
        client.command('login', args.user, args.password or '')
    try:
        if args.cmd == 'status':
            for line in lines:
                print(line)
        elif args.cmd == 'burn':
            client.command('newSession', args.volume_id or os.path.basename(os.path.abspath(args.dir)))
            n = upload_tree(client, args.dir)
            print('%d files uploaded' % n)
            client.command('setMedium', args.medium)
            if args.copies > 1:
                client.command('setCopies', args.copies)
            if args.speed:
                client.command('setSpeed', args.speed)
            if args.verify:
                client.command('setVerify')
            if args.joliet:
                client.command('setJoliet')
            if args.rock_ridge:
                client.command('setRockRidge')
            ok, text, _ = client.command('burnSession', check=False)
            print(('OK ' if ok else 'ERR ') + text)
            return 0 if ok else 1
        elif args.cmd == 'audio':
            client.command('newSession')
            for path in args.tracks:
                kind = os.path.splitext(path)[1].lstrip('.').lower()
                with open(path, 'rb') as f:
                    data = f.read()
                client.command('putTrack', kind, len(data), data=data)
            print('%d tracks uploaded' % len(args.tracks))
            client.command('setMedium', 'CD-R')
            client.command('setDAO')
            if args.speed:
                client.command('setSpeed', args.speed)
            ok, text, _ = client.command('burnSession', check=False)
            print(('OK ' if ok else 'ERR ') + text)
            return 0 if ok else 1
        elif args.cmd == 'image':
            client.command('newSession')
            upload_tree(client, args.dir)
            return save_image(client, args.out)
        elif args.cmd == 'blank':
            ok, text, _ = client.command('blank', args.mode, '', check=False)
            print(('OK ' if ok else 'ERR ') + text)
            return 0 if ok else 1
    except ProtocolError as e:
        print('error: %s' % e, file=sys.stderr)
        return 1
    finally:
        client.close()
    return 0


def save_image(client, out):
    """Receives the image: 701 lines announce raw sectors, 702 lines
    announce placeholder headers the client fills itself."""
    client.send('createImage')
    with open(out, 'wb') as f:
        while True:
            line = client.readline()
            if line.startswith('OK'):
                return 0
            if line.startswith('ERR'):
                print(line, file=sys.stderr)
                return 1
            words = line.split()
            if words and words[0] == '701':
                f.write(client.readexact(2048))
            elif words and words[0] == '702':
                # A placeholder: this client never uploads any, so it can
                # only fill the announced size with zeros.
                size = int(words[1])
                f.write(b'\0' * (((size + 2047) // 2048) * 2048))


if __name__ == '__main__':
    sys.exit(main())
