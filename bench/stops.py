"""Runs inside gdb (gdb -batch -x stops.py), attached to a QEMU started with -S and
-icount shift=0,rr=record: stops where the plan says and records, at each stop, the
number of guest instructions executed so far (QEMU's "info replay"). The plan, a JSON
file named by ORVAK_BENCH_PLAN:

  socket    QEMU's gdb socket
  out       where the results go (JSON)
  marks     [{name, addresses}]: recorded at every pass
  calls     [{name, addresses}]: routines, recorded at entry and at their return (a stop
            at the return address read from lr at entry); while one runs, no other mark
            or call is watched, so calls it makes itself are part of it
  subs      [{name, addresses, within}]: routines recorded only inside the call within
  watch     {name, address} or null: a read watchpoint on one word, recorded once
  end       {name, address}: the last stop; r0-r2, sp, lr and cpsr are recorded there
  heap      name of a call whose r1 and r2 at entry bound a heap: filled with a poison
            byte at entry and read back at the return
  inject    {name, registers}: at the entry of that sub, registers are set first
  rebase    {call, after, register, minus}: at the entry of that call, when the last
            event recorded is the mark after, the image has moved by register - minus:
            every mark, call and sub is watched at the moved address too
  run_out   after the end, let the guest run on until QEMU exits

Results: {"events": [{kind, name, count}...], "end_registers", "heap_high_water",
"moved_by", "exit"}; kind is mark, enter, return, watch or end.
"""
import json
import os
import re

import gdb

POISON = 0xcc


def main() -> None:
    with open(os.environ['ORVAK_BENCH_PLAN']) as f:
        plan = json.load(f)
    gdb.execute('set pagination off')
    gdb.execute('set confirm off')
    gdb.execute('set architecture arm')
    gdb.execute(f'target remote {plan["socket"]}')
    results = {'events': []}
    try:
        Run(plan, results).go()
    finally:
        with open(plan['out'], 'w') as f:
            json.dump(results, f)


def register(name: str) -> int:
    return int(gdb.parse_and_eval(f'(unsigned int) ${name}'))


def instruction_count() -> int:
    text = gdb.execute('monitor info replay', to_string=True)
    match = re.search(r'instruction count = (\d+)', text)
    if not match:
        raise gdb.GdbError(f'no instruction count from the monitor: {text}')
    return int(match.group(1))


class Run:
    def __init__(self, plan: dict, results: dict):
        self.plan = plan
        self.results = results
        self.stop_points = {}   # address -> (role, name, Breakpoint)
        self.pending = []       # [(name, return address, Breakpoint)], innermost last
        self.heap = None
        self.last_stop = None
        gdb.events.stop.connect(self.on_stop)
        for role in ('marks', 'calls', 'subs'):
            for entry in plan.get(role, []):
                for address in entry['addresses']:
                    self.watch_point(role, entry['name'], address)
        end = plan['end']
        self.end = gdb.Breakpoint(f'*{end["address"]:#x}', internal=True)
        self.watchpoint = None
        if plan.get('watch'):
            self.watchpoint = gdb.Breakpoint(f'*(unsigned int *) {plan["watch"]["address"]:#x}',
                                             gdb.BP_WATCHPOINT, gdb.WP_READ, internal=True)
        self.within = {s['name']: s['within'] for s in plan.get('subs', [])}
        self.set_watching()

    def on_stop(self, event) -> None:
        self.last_stop = event

    def watch_point(self, role: str, name: str, address: int) -> None:
        if address not in self.stop_points:
            point = gdb.Breakpoint(f'*{address:#x}', internal=True)
            self.stop_points[address] = (role, name, point)

    def record(self, kind: str, name: str) -> None:
        self.results['events'].append({'kind': kind, 'name': name,
                                       'count': instruction_count()})

    def set_watching(self) -> None:
        """Marks and calls only outside every call; the subs of the innermost call."""
        inside = [name for name, _, _ in self.pending]
        for role, name, point in self.stop_points.values():
            if role == 'subs':
                point.enabled = bool(inside) and self.within[name] == inside[-1]
            else:
                point.enabled = not inside

    def go(self) -> None:
        while True:
            self.last_stop = None
            gdb.execute('continue')
            pc = register('pc')
            if self.watchpoint is not None and self.hit(self.watchpoint):
                self.record('watch', self.plan['watch']['name'])
                self.watchpoint.delete()
                self.watchpoint = None
                continue
            if pc == self.plan['end']['address'] and self.hit(self.end):
                self.record('end', self.plan['end']['name'])
                self.results['end_registers'] = {r: register(r) for r in
                                                 ('r0', 'r1', 'r2', 'sp', 'lr', 'cpsr')}
                break
            stopped = False
            if self.pending and pc == self.pending[-1][1]:
                self.returned()
                stopped = True
            # A return address may be a stop of its own (a call that falls into a mark).
            if pc in self.stop_points and self.stop_points[pc][2].enabled:
                self.entered(*self.stop_points[pc][:2])
                stopped = True
            if not stopped:
                raise gdb.GdbError(f'stopped at {pc:#x}, where the plan has no stop')
        if self.plan.get('run_out'):
            for point in gdb.breakpoints():
                point.delete()
            try:
                gdb.execute('continue')
            except gdb.error as error:
                self.results['exit'] = str(error)

    def hit(self, point) -> bool:
        event = self.last_stop
        return isinstance(event, gdb.BreakpointEvent) and point in event.breakpoints

    def entered(self, role: str, name: str) -> None:
        if role == 'marks':
            self.record('mark', name)
            return
        rebase = self.plan.get('rebase')
        last = self.results['events'][-1] if self.results['events'] else {}
        if rebase and name == rebase['call'] and last.get('kind') == 'mark' and \
                last.get('name') == rebase['after'] and 'moved_by' not in self.results:
            self.moved(register(rebase['register']) - rebase['minus'])
        inject = self.plan.get('inject')
        if inject and name == inject['name']:
            for reg, value in inject['registers'].items():
                gdb.execute(f'set ${reg} = {value:#x}')
        if name == self.plan.get('heap'):
            start, end = register('r1'), register('r2')
            gdb.selected_inferior().write_memory(start, bytes([POISON]) * (end - start))
            self.heap = (start, end)
        back = register('lr') & ~1
        self.record('enter', name)
        self.pending.append((name, back, gdb.Breakpoint(f'*{back:#x}', internal=True)))
        self.set_watching()

    def returned(self) -> None:
        name, _, point = self.pending.pop()
        point.delete()
        self.record('return', name)
        if name == self.plan.get('heap') and self.heap:
            start, end = self.heap
            data = bytes(gdb.selected_inferior().read_memory(start, end - start))
            self.results['heap_high_water'] = len(data.rstrip(bytes([POISON])))
        self.set_watching()

    def moved(self, offset: int) -> None:
        self.results['moved_by'] = offset
        for address, (role, name, _) in list(self.stop_points.items()):
            self.watch_point(role, name, (address + offset) & 0xffffffff)


main()
