"""Ways to damage a store file, for the tests of a store that cannot be
read: each takes the file's path and leaves something in its place that is
no sound store."""

import os


def cut_inside_a_page(path):
    os.truncate(path, os.path.getsize(path) - 480)


def random_bytes(path):
    size = os.path.getsize(path)
    with open(path, "wb") as f:
        f.write(os.urandom(size))


def zero_length(path):
    os.truncate(path, 0)


def directory(path):
    os.remove(path)
    os.mkdir(path)
