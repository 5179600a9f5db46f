#!/usr/bin/python3
"""check_pefile.py IMAGE: reads the image's PE face with Debian's pefile, a reader that
shares no code with the inspector, and checks what UEFI firmware relies on."""
import sys

import pefile

HEAP_AND_STACK = 0x10000 + 0x1000


def check(path):
    problems = []

    def expect(holds, what):
        if not holds:
            problems.append(what)

    with open(path, 'rb') as f:
        file_size = len(f.read())
    pe = pefile.PE(path)          # parses every data directory, not just the headers
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER

    expect(fh.Machine == 0x1c2, f'Machine 0x{fh.Machine:x}, expected 0x1c2')
    expect(oh.Magic == 0x10b, f'optional header magic 0x{oh.Magic:x}, expected PE32 (0x10b)')
    expect(oh.Subsystem == 10, f'Subsystem {oh.Subsystem}, expected 10 (EFI application)')
    expect(oh.ImageBase == 0, f'ImageBase 0x{oh.ImageBase:x}, expected 0')
    expect(not fh.Characteristics & 0x0001,
           'relocations marked stripped: a firmware could refuse to place the image freely')

    names = [s.Name.rstrip(b'\0') for s in pe.sections]
    expect(names == [b'.text', b'.data'], f'sections {names}, expected .text and .data')
    for s in pe.sections:
        expect(s.VirtualAddress == s.PointerToRawData,
               f'{s.Name.rstrip(bytes(1))!r}: VirtualAddress 0x{s.VirtualAddress:x} != '
               f'PointerToRawData 0x{s.PointerToRawData:x}')
    if len(pe.sections) == 2:
        text, data = pe.sections
        expect(text.contains_rva(oh.AddressOfEntryPoint),
               f'AddressOfEntryPoint 0x{oh.AddressOfEntryPoint:x} outside .text')
        expect(text.IMAGE_SCN_MEM_EXECUTE and not text.IMAGE_SCN_MEM_WRITE,
               '.text must be executable and not writable')
        expect(data.IMAGE_SCN_MEM_WRITE and not data.IMAGE_SCN_MEM_EXECUTE,
               '.data must be writable and not executable')
        data_end = data.VirtualAddress + data.Misc_VirtualSize
        expect(oh.SizeOfImage >= data_end,
               f'SizeOfImage 0x{oh.SizeOfImage:x} below the end of .data 0x{data_end:x}')
        expect(data.PointerToRawData + data.SizeOfRawData == file_size,
               '.data does not end the file')
        expect(oh.SizeOfImage >= file_size + HEAP_AND_STACK,
               f'SizeOfImage 0x{oh.SizeOfImage:x} leaves no room for the stack and decoder '
               f'heap above the file (0x{file_size:x})')

    for name in ('IMAGE_DIRECTORY_ENTRY_IMPORT', 'IMAGE_DIRECTORY_ENTRY_BASERELOC',
                 'IMAGE_DIRECTORY_ENTRY_EXPORT', 'IMAGE_DIRECTORY_ENTRY_SECURITY'):
        index = pefile.DIRECTORY_ENTRY[name]
        if index < len(oh.DATA_DIRECTORY):
            d = oh.DATA_DIRECTORY[index]
            expect(d.VirtualAddress == 0 and d.Size == 0, f'{name} is not empty')
    for attr in ('DIRECTORY_ENTRY_IMPORT', 'DIRECTORY_ENTRY_BASERELOC'):
        expect(not hasattr(pe, attr), f'pefile found {attr}')
    return problems, pe


def main():
    problems, pe = check(sys.argv[1])
    for p in problems:
        print(f'FAIL {p}')
    oh = pe.OPTIONAL_HEADER
    print(f'pefile: machine 0x{pe.FILE_HEADER.Machine:x}, subsystem {oh.Subsystem}, '
          f'entry 0x{oh.AddressOfEntryPoint:x}, SizeOfImage 0x{oh.SizeOfImage:x}, sections '
          + ', '.join(f'{s.Name.rstrip(bytes(1)).decode()} 0x{s.VirtualAddress:x}+0x'
                      f'{s.Misc_VirtualSize:x}' for s in pe.sections))
    for w in pe.get_warnings():
        print(f'pefile warning: {w}')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
