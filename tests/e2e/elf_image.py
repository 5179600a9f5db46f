"""Reading the linked image: symbol values through the toolchain's nm, bytes at a link
address from the ELF's own section headers (standard library only), and the decoding
of the one-instruction slots the cache table holds."""
import struct
import subprocess

SHT_PROGBITS = 1
MOV_PC_LR = 0xe1a0f00e


def symbols(elf: str) -> dict:
    """Name to value; nm's own order decides nothing here."""
    out = subprocess.run(['arm-none-eabi-nm', elf], stdout=subprocess.PIPE, check=True,
                         text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def read(elf: str, address: int, size: int) -> bytes:
    """size bytes at link address, from the one loaded section that holds all of them."""
    with open(elf, 'rb') as f:
        data = f.read()
    if data[:4] != b'\x7fELF' or data[4] != 1 or data[5] != 1:
        raise ValueError(f'{elf}: not a little-endian 32-bit ELF file')
    shoff, = struct.unpack_from('<I', data, 0x20)
    shentsize, shnum = struct.unpack_from('<HH', data, 0x2e)
    for i in range(shnum):
        _, kind, _, addr, offset, length = struct.unpack_from('<IIIIII', data,
                                                              shoff + i * shentsize)
        if kind == SHT_PROGBITS and addr <= address and address + size <= addr + length:
            start = offset + address - addr
            return data[start:start + size]
    raise ValueError(f'{elf}: no section holds {size} bytes at {address:#x}')


def words(elf: str, address: int, count: int) -> list:
    return list(struct.unpack(f'<{count}I', read(elf, address, 4 * count)))


def branch_target(word: int, address: int):
    """The target of an unconditional A32 branch without link at address, else None."""
    if word & 0xff000000 != 0xea000000:
        return None
    offset = word & 0x00ffffff
    if offset & 0x00800000:
        offset -= 0x01000000
    return (address + 8 + 4 * offset) & 0xffffffff


def instructions(elf: str, function: str) -> list:
    """(link address, disassembly text) of each instruction of a function, by nm's size
    of it and objdump's reading."""
    out = subprocess.run(['arm-none-eabi-nm', '-S', elf], stdout=subprocess.PIPE, check=True,
                         text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[3] == function:
            start, size = int(parts[0], 16), int(parts[1], 16)
            break
    else:
        raise ValueError(f'{elf}: no sized symbol {function}')
    out = subprocess.run(['arm-none-eabi-objdump', '-d', f'--start-address={start:#x}',
                          f'--stop-address={start + size:#x}', elf], stdout=subprocess.PIPE,
                         check=True, text=True).stdout
    found = []
    for line in out.splitlines():
        fields = line.split('\t')
        if len(fields) >= 3 and fields[0].strip().endswith(':'):
            found.append((int(fields[0].strip()[:-1], 16), ' '.join(fields[2:]).strip()))
    return found
