#!/usr/bin/python3
"""The build's rules under both generators CMake offers here: every configuration (with
the tests, with a kernel of one's own, with both) configures and builds its images from
an empty build directory. Ninja finds a file made in another directory by itself; Make
only when a target dependency says who makes it, so each payload and image rule must.

  generators_test.py SOURCE_DIR [CASE]    (CASE: one row's name; default: every row)
  generators_test.py --list               (the rows' names, for ctest)
"""
import os
import random
import subprocess
import sys
import tempfile

# Every image and payload rule the tests add, across directories: the image of the top
# directory, one of tests/e2e from the top directory's payload, one from a payload
# derived there. The unit tests are a project of their own and stay out.
TEST_IMAGES = ['orvak_image', 'armv5te_image', 'cut_image']

# (name, generator, cache options, targets; None builds the default target)
CASES = [
    ('make-tests', 'Unix Makefiles', ['-DORVAK_TESTS=ON'], TEST_IMAGES),
    ('make-kernel', 'Unix Makefiles', ['-DORVAK_KERNEL={kernel}'], None),
    ('make-tests-kernel', 'Unix Makefiles', ['-DORVAK_TESTS=ON', '-DORVAK_KERNEL={kernel}'],
     TEST_IMAGES),
    ('ninja-tests', 'Ninja', ['-DORVAK_TESTS=ON'], TEST_IMAGES),
    ('ninja-kernel', 'Ninja', ['-DORVAK_KERNEL={kernel}'], None),
    ('ninja-tests-kernel', 'Ninja', ['-DORVAK_TESTS=ON', '-DORVAK_KERNEL={kernel}'],
     TEST_IMAGES),
]
# Jobs a build runs at once; ctest counts as many processors for each test.
JOBS = 4
# A small probe keeps the packing quick; the rules do not depend on its size.
SMALL_PROBE = '-DORVAK_PROBE_SIZE=65536'


def build(source: str, work: str, name: str, generator: str, options: list, targets):
    """None when the configuration builds, else the tail of what went wrong."""
    kernel = os.path.join(work, 'kernel.bin')
    with open(kernel, 'wb') as f:
        # Incompressible, so its stream is long enough for the cut payload the tests derive.
        f.write(random.Random(1).randbytes(65536))
    tree = os.path.join(work, name)
    steps = [['cmake', '-S', source, '-B', tree, '-G', generator, SMALL_PROBE] +
             [o.format(kernel=kernel) for o in options],
             ['cmake', '--build', tree, '-j', str(JOBS)] +
             (['--target', *targets] if targets else [])]
    for step in steps:
        result = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
        if result.returncode != 0:
            tail = '\n'.join(result.stdout.splitlines()[-15:])
            return f'{" ".join(step)}: status {result.returncode}\n{tail}'
    return None


def main() -> None:
    if sys.argv[1:] == ['--list']:
        print(';'.join(c[0] for c in CASES))
        return
    source = os.path.abspath(sys.argv[1])
    chosen = [c for c in CASES if len(sys.argv) < 3 or c[0] == sys.argv[2]]
    if not chosen:
        sys.exit(f'no case {sys.argv[2]}')
    failed = 0
    with tempfile.TemporaryDirectory(prefix='orvak-generators-') as work:
        for name, generator, options, targets in chosen:
            problem = build(source, work, name, generator, options, targets)
            if problem:
                failed += 1
                print(f'FAIL {name}: {problem}')
    print(f'{len(chosen) - failed} passed, {failed} failed')
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    main()
