// The internet sockets that a process tree holds, read from /proc as
// `ss -tunap` shows them: each open socket of each process, matched by its
// inode against the kernel's tables of TCP, UDP and raw sockets, IPv4 and
// IPv6. A socket two processes share is listed once per process. And the two
// rules the local run's programs keep: at idle every socket is on 127.0.0.1;
// during a call or a meeting nothing reaches beyond loopback, where the
// relay and the media server listen in the local run.
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';

const TABLES = ['tcp', 'tcp6', 'udp', 'udp6', 'raw', 'raw6'];
const TCP_STATES = { '01': 'ESTAB', '02': 'SYN-SENT', '06': 'TIME-WAIT', '08': 'CLOSE-WAIT', '0A': 'LISTEN' };

const read = (path) => { try { return readFileSync(path, 'utf8'); } catch { return ''; } };

// "0100007F:1F90" is 127.0.0.1:8080; an IPv6 address is four words, each in
// the host's byte order.
function address(hex) {
  const [ip, port] = hex.split(':');
  const bytes = (word) => word.match(/../g).reverse().map((b) => parseInt(b, 16));
  if (ip.length === 8) return `${bytes(ip).join('.')}:${parseInt(port, 16)}`;
  const all = ip.match(/.{8}/g).flatMap(bytes);
  const mapped = all.slice(0, 10).every((b) => b === 0) && all[10] === 255 && all[11] === 255;
  if (mapped) return `${all.slice(12).join('.')}:${parseInt(port, 16)}`;
  const groups = [];
  for (let i = 0; i < 16; i += 2) groups.push(((all[i] << 8) | all[i + 1]).toString(16));
  return `[${groups.join(':').replace(/(^|:)0(:0)+(:|$)/, '::')}]:${parseInt(port, 16)}`;
}

// Every socket of the machine's tables, by inode.
function socketTable() {
  const byInode = new Map();
  for (const table of TABLES) {
    for (const line of read(`/proc/net/${table}`).split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10) continue;
      const proto = table.replace('6', '');
      byInode.set(f[9], {
        proto, local: address(f[1]), remote: address(f[2]), state: proto === 'tcp' ? (TCP_STATES[f[3]] ?? f[3]) : '',
      });
    }
  }
  return byInode;
}

const childrenOf = () => {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = read(`/proc/${name}/stat`);
    const ppid = stat.slice(stat.lastIndexOf(') ') + 2).split(' ')[1];
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(name);
  }
  return children;
};

// The processes of the trees rooted at `roots` (ids), with their names.
export function processTree(roots) {
  const children = childrenOf();
  const seen = [];
  const queue = roots.map(String);
  while (queue.length) {
    const pid = queue.shift();
    if (seen.some((p) => p.pid === pid)) continue;
    const comm = read(`/proc/${pid}/comm`).trim();
    if (comm) seen.push({ pid, comm });
    queue.push(...(children.get(pid) ?? []));
  }
  return seen;
}

// The descendants of `root` that run the program file named `exe`.
export function processesRunning(root, exe) {
  return processTree([root]).filter(({ pid }) => {
    try { return readlinkSync(`/proc/${pid}/exe`).endsWith(`/${exe}`); } catch { return false; }
  }).map(({ pid }) => pid);
}

// The internet sockets of those processes: {pid, comm, proto, local, remote, state}.
export function socketsOf(processes) {
  const table = socketTable();
  const found = [];
  for (const { pid, comm } of processes) {
    let fds = [];
    try { fds = readdirSync(`/proc/${pid}/fd`); } catch { continue; }
    for (const fd of fds) {
      let target = '';
      try { target = readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }
      const inode = /^socket:\[(\d+)\]$/.exec(target)?.[1];
      const socket = inode && table.get(inode);
      if (socket) found.push({ pid, comm, ...socket });
    }
  }
  return found;
}

export const describeSocket = (s) => `${s.comm}[${s.pid}] ${s.proto} ${s.local} -> ${s.remote} ${s.state}`.trim();

// The local run's programs, their web engines and their tor programs, found
// below run-local's process `root`.
export const programSockets = (root) => socketsOf(processTree(processesRunning(root, 'qen-teams-local')));

const isLoopback = (address) => address.startsWith('127.') || address.startsWith('[::1]:');
// An unconnected or listening socket's far end.
const isNoPeer = (address) => address === '0.0.0.0:0' || address === '[::]:0';

// The sockets that are not bound to 127.0.0.1 or reach another address.
export const beyondLoopbackAtIdle = (sockets) => sockets.filter((s) => !s.local.startsWith('127.0.0.1:')
  || !(isLoopback(s.remote) || isNoPeer(s.remote)));

// The sockets that reach beyond loopback while media flows. The web engine
// keeps one UDP socket per address family on the wildcard address for the
// relay's or the media server's packets: its port allocator binds it so
// whatever the IP-handling policy. A host candidate would bind an
// interface's own address instead, and mDNS port 5353 or a multicast group.
export const beyondLoopbackInCall = (sockets) => sockets.filter((s) => {
  if (s.local.endsWith(':5353') || s.remote.endsWith(':5353')) return true;
  if (!(isLoopback(s.remote) || isNoPeer(s.remote))) return true;
  if (isLoopback(s.local)) return false;
  return !(s.proto === 'udp' && s.comm !== 'tor' && isNoPeer(s.remote) && /^(0\.0\.0\.0|\[::\]):\d+$/.test(s.local));
});
