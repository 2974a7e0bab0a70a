#!/usr/bin/python3
"""A file system without hard links, for the updater's tests: the folder ROOT
passed through at MOUNTPOINT, every operation done on ROOT, but link(),
which it does not offer, fails (EPERM), as on FAT or many network file
systems. A file that is removed or replaced goes at once, also while it is
open (hard_remove: no ".fuse_hidden" files). Runs in the foreground until
MOUNTPOINT is unmounted:

    fuse_nolink.py ROOT MOUNTPOINT

Needs Debian's python3-fuse (and fuse3), run by its /usr/bin/python3.
"""
import os
import sys

import fuse

fuse.fuse_python_api = (0, 2)


class NoLink(fuse.Fuse):
    # Every path is looked up under ROOT; no link() method: the kernel
    # answers it with EPERM.
    def __init__(self, root, *args, **kw):
        super().__init__(*args, **kw)
        self.root = root

    def _p(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def getattr(self, path):
        return os.lstat(self._p(path))

    def readdir(self, path, offset):
        for name in [".", ".."] + os.listdir(self._p(path)):
            yield fuse.Direntry(name)

    def readlink(self, path):
        return os.readlink(self._p(path))

    def unlink(self, path):
        os.unlink(self._p(path))

    def rmdir(self, path):
        os.rmdir(self._p(path))

    def mkdir(self, path, mode):
        os.mkdir(self._p(path), mode)

    def symlink(self, target, path):
        os.symlink(target, self._p(path))

    def rename(self, old, new):
        os.rename(self._p(old), self._p(new))

    def chmod(self, path, mode):
        os.chmod(self._p(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._p(path), uid, gid)

    def truncate(self, path, size):
        os.truncate(self._p(path), size)

    def utime(self, path, times):
        os.utime(self._p(path), times)

    def mknod(self, path, mode, dev):
        os.mknod(self._p(path), mode, dev)

    def statfs(self):
        return os.statvfs(self.root)

    def open(self, path, flags):
        return os.fdopen(os.open(self._p(path), flags), mode_of(flags), buffering=0)

    def create(self, path, flags, mode):
        return os.fdopen(os.open(self._p(path), flags, mode), "wb", buffering=0)

    def read(self, path, size, offset, fh):
        return os.pread(fh.fileno(), size, offset)

    def write(self, path, buf, offset, fh):
        return os.pwrite(fh.fileno(), buf, offset)

    def release(self, path, flags, fh):
        fh.close()

    def fsync(self, path, datasync, fh):
        os.fsync(fh.fileno())

    def flush(self, path, fh):
        return 0

    def ftruncate(self, path, size, fh):
        os.ftruncate(fh.fileno(), size)

    def fgetattr(self, path, fh):
        return os.fstat(fh.fileno())


def mode_of(flags):
    if flags & os.O_RDWR:
        return "rb+"
    return "wb" if flags & os.O_WRONLY else "rb"


def main():
    root = os.path.realpath(sys.argv[1])
    server = NoLink(root, usage=__doc__, dash_s_do="setsingle")
    server.parse(args=[sys.argv[2], "-f", "-s", "-o", "default_permissions,allow_other,hard_remove"], errex=1)
    server.main()


main()
