#!/usr/bin/env python3
"""Writes the tracing library's wrappers from the table of traced calls.

    wrappers.py OUTPUT [--fortran | --fortran-callers] -- CC CFLAGS...

The prototypes come from the installed mpi.h, preprocessed by CC with
CFLAGS: a call the header does not declare is left out, and every wrapper
has exactly the header's parameter list. With --fortran (Open MPI, whose
Fortran bindings call the PMPI_ functions) the Fortran entry points of each
call are written too; MPICH's call the C functions, which are traced already:
with --fortran-callers its Fortran entry points only keep their caller, the
site the C wrapper records.
"""

import re
import subprocess
import sys

# The traced calls, by family. A line is a call and its traced pairs: KEY=PARAM,
# or PARAM when the key is the parameter's name (PARAM|OTHER: whichever of the
# names the header gives it). The size of the call's first MPI_Comm parameter
# follows the pairs, then that communicator's identity, the caller's rank in
# it and, for an inter-communicator, the remote group's size. Flags:
#   +after   traced when it returns (the rank is not known before)
#   +world   ends with the size of MPI_COMM_WORLD
#   +finish  the traces taken before it returns are sent before it returns
#   +abort   the traces taken are sent before the call (it does not return)
#   +forget  not traced; its communicator is forgotten before the call
#   +forgetrequest  not traced; its request is forgotten before the call
#   +peer    its dest and source values are the peers it waits on
#   +completes  a wait or test: traced with what its requests are
#   +starts  takes requests made before (makes none)
# How a communicator it makes is named the same on every member (see
# learn_made in dravi.c); without a flag, from the parent and the number of
# communicators made on it before (counted when the call is entered):
#   +dup     a duplicate: the new handle may not be asked before the call
#            completes, the facts are the parent's
#   +colour  and its color parameter
#   +leader  and the parent's rank of the new communicator's rank 0
#   +group   not collective over the parent: its members and tag
#   +between an inter-communicator between two groups: their members
#   +elsewhere  joins another job: not named
# An output MPI_Comm* parameter is a communicator the call makes: it is known
# as soon as the call has succeeded; an output MPI_Request* parameter (but
# for +completes and +starts) is a request the call makes: it is described
# from the call's return on. A variant with the suffix _c (large counts) is
# traced like its call when the header declares it.
CALLS = """
# point to point
MPI_Send              dest tag count +peer
MPI_Bsend             dest tag count +peer
MPI_Ssend             dest tag count +peer
MPI_Rsend             dest tag count +peer
MPI_Isend             dest tag count +peer
MPI_Ibsend            dest tag count +peer
MPI_Issend            dest tag count +peer
MPI_Irsend            dest tag count +peer
MPI_Send_init         dest tag count +peer
MPI_Bsend_init        dest tag count +peer
MPI_Ssend_init        dest tag count +peer
MPI_Rsend_init        dest tag count +peer
MPI_Recv              source tag count +peer
MPI_Irecv             source tag count +peer
MPI_Recv_init         source tag count +peer
MPI_Psend_init        dest tag count +peer
MPI_Precv_init        source=source|dest tag count +peer
MPI_Sendrecv          dest tag=sendtag source recvtag count=sendcount +peer
MPI_Isendrecv         dest tag=sendtag source recvtag count=sendcount +peer
MPI_Sendrecv_replace  dest tag=sendtag source recvtag count +peer
MPI_Isendrecv_replace dest tag=sendtag source recvtag count +peer
MPI_Probe             source tag +peer
MPI_Iprobe            source tag +peer
MPI_Mprobe            source tag +peer
MPI_Improbe           source tag +peer
MPI_Mrecv             count
MPI_Imrecv            count
MPI_Start             +starts
MPI_Startall          count +starts

# completion
MPI_Wait              +completes
MPI_Waitany           count +completes
MPI_Waitsome          count=incount +completes
MPI_Waitall           count +completes
MPI_Test              +completes
MPI_Testany           count +completes
MPI_Testsome          count=incount +completes
MPI_Testall           count +completes

# collectives
MPI_Barrier
MPI_Ibarrier
MPI_Bcast             root count
MPI_Ibcast            root count
MPI_Reduce            root count
MPI_Ireduce           root count
MPI_Allreduce         count
MPI_Iallreduce        count
MPI_Gather            root count=sendcount
MPI_Igather           root count=sendcount
MPI_Gatherv           root count=sendcount
MPI_Igatherv          root count=sendcount
MPI_Scatter           root count=recvcount
MPI_Iscatter          root count=recvcount
MPI_Scatterv          root count=recvcount
MPI_Iscatterv         root count=recvcount
MPI_Allgather         count=sendcount
MPI_Iallgather        count=sendcount
MPI_Allgatherv        count=sendcount
MPI_Iallgatherv       count=sendcount
MPI_Alltoall          count=sendcount
MPI_Ialltoall         count=sendcount
MPI_Alltoallv
MPI_Ialltoallv
MPI_Alltoallw
MPI_Ialltoallw
MPI_Reduce_scatter
MPI_Ireduce_scatter
MPI_Reduce_scatter_block  count=recvcount
MPI_Ireduce_scatter_block count=recvcount
MPI_Scan              count
MPI_Iscan             count
MPI_Exscan            count
MPI_Iexscan           count
MPI_Neighbor_allgather    count=sendcount
MPI_Ineighbor_allgather   count=sendcount
MPI_Neighbor_allgatherv   count=sendcount
MPI_Ineighbor_allgatherv  count=sendcount
MPI_Neighbor_alltoall     count=sendcount
MPI_Ineighbor_alltoall    count=sendcount
MPI_Neighbor_alltoallv
MPI_Ineighbor_alltoallv
MPI_Neighbor_alltoallw
MPI_Ineighbor_alltoallw
MPI_Barrier_init
MPI_Bcast_init        root count
MPI_Reduce_init       root count
MPI_Allreduce_init    count
MPI_Gather_init       root count=sendcount
MPI_Gatherv_init      root count=sendcount
MPI_Scatter_init      root count=recvcount
MPI_Scatterv_init     root count=recvcount
MPI_Allgather_init    count=sendcount
MPI_Allgatherv_init   count=sendcount
MPI_Alltoall_init     count=sendcount
MPI_Alltoallv_init
MPI_Alltoallw_init
MPI_Reduce_scatter_init
MPI_Reduce_scatter_block_init count=recvcount
MPI_Scan_init         count
MPI_Exscan_init       count
MPI_Neighbor_allgather_init   count=sendcount
MPI_Neighbor_allgatherv_init  count=sendcount
MPI_Neighbor_alltoall_init    count=sendcount
MPI_Neighbor_alltoallv_init
MPI_Neighbor_alltoallw_init

# communicators and topologies
MPI_Comm_dup
MPI_Comm_dup_with_info
MPI_Comm_idup         +dup
MPI_Comm_idup_with_info +dup
MPI_Comm_split        color key +colour
MPI_Comm_split_type   key +leader
MPI_Comm_create       +leader
MPI_Comm_create_group tag +group
MPI_Intercomm_create  local_leader remote_leader tag +between
MPI_Intercomm_merge   high
MPI_Comm_spawn        root maxprocs +elsewhere
MPI_Comm_spawn_multiple root count +elsewhere
MPI_Comm_connect      root +elsewhere
MPI_Comm_accept       root +elsewhere
MPI_Comm_join         +elsewhere
MPI_Cart_create       ndims
MPI_Cart_sub          +leader
MPI_Graph_create      nnodes
MPI_Dist_graph_create n
MPI_Dist_graph_create_adjacent
MPI_Comm_disconnect   +forget
MPI_Comm_free         +forget
MPI_Request_free      +forgetrequest

# one-sided
MPI_Win_create
MPI_Win_allocate
MPI_Win_allocate_shared
MPI_Win_create_dynamic
MPI_Win_free
MPI_Win_fence
MPI_Win_lock          dest=rank
MPI_Win_unlock        dest=rank
MPI_Win_lock_all
MPI_Win_unlock_all
MPI_Win_post
MPI_Win_start
MPI_Win_complete
MPI_Win_wait
MPI_Win_test
MPI_Win_flush         dest=rank
MPI_Win_flush_local   dest=rank
MPI_Win_flush_all
MPI_Win_flush_local_all
MPI_Win_sync
MPI_Put               dest=target_rank count=origin_count
MPI_Rput              dest=target_rank count=origin_count
MPI_Get               source=target_rank count=origin_count
MPI_Rget              source=target_rank count=origin_count
MPI_Accumulate        dest=target_rank count=origin_count
MPI_Raccumulate       dest=target_rank count=origin_count
MPI_Get_accumulate    dest=target_rank count=origin_count
MPI_Rget_accumulate   dest=target_rank count=origin_count
MPI_Fetch_and_op      dest=target_rank
MPI_Compare_and_swap  dest=target_rank

# file I/O
MPI_File_open         amode
MPI_File_close
MPI_File_set_view
MPI_File_read         count
MPI_File_read_all     count
MPI_File_read_at      offset count
MPI_File_read_at_all  offset count
MPI_File_read_shared  count
MPI_File_read_ordered count
MPI_File_write        count
MPI_File_write_all    count
MPI_File_write_at     offset count
MPI_File_write_at_all offset count
MPI_File_write_shared count
MPI_File_write_ordered count
MPI_File_sync

# start and end
MPI_Init              +after +world
MPI_Init_thread       required provided=*provided +after +world
MPI_Finalize          +world +finish
MPI_Abort             errorcode +abort
"""

MAX_VALUES = 5
REQUEST_VALUES = 4


class Param:
    def __init__(self, text):
        text = " ".join(text.split())
        m = re.match(r"^(.*?)(\w+)\s*((?:\[[^\]]*\])*)$", text)
        if not m or not m.group(1).strip():
            raise SystemExit("cannot read parameter '%s'" % text)
        self.text = text
        self.name = m.group(2)
        self.type = (m.group(1) + m.group(3)).strip()
        self.bare = self.type.replace("const", "").replace(" ", "")


class Call:
    def __init__(self, line):
        words = line.split()
        self.name = words[0]
        self.flags = {w[1:] for w in words[1:] if w.startswith("+")}
        self.pairs = []
        for word in words[1:]:
            if word.startswith("+"):
                continue
            key, _, param = word.partition("=")
            self.pairs.append((key, param or key))
        # A wait's last values hold the numbers of its requests' descriptions.
        limit = MAX_VALUES - REQUEST_VALUES if "completes" in self.flags else MAX_VALUES
        if len(self.pairs) > limit:
            raise SystemExit("%s: more than %d pairs" % (self.name, limit))


def table():
    calls = []
    for line in CALLS.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            calls.append(Call(line))
    return calls


def strip_attributes(text):
    while True:
        at = text.find("__attribute__")
        if at < 0:
            return text
        depth, end = 0, at + len("__attribute__")
        while end < len(text):
            if text[end] == "(":
                depth += 1
            elif text[end] == ")":
                depth -= 1
                if depth == 0:
                    break
            end += 1
        text = text[:at] + text[end + 1:]


def declarations(compiler):
    """The parameter lists of the MPI_ functions mpi.h declares, by name."""
    source = "#include <mpi.h>\n"
    out = subprocess.run(compiler + ["-E", "-P", "-x", "c", "-"], input=source,
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit("preprocessing mpi.h failed:\n" + out.stderr)
    found = {}
    for decl in strip_attributes(out.stdout.replace("\n", " ")).split(";"):
        m = re.search(r"\bint\s+(MPI_\w+)\s*\((.*)\)\s*$", decl)
        if not m:
            continue
        found[m.group(1)] = m.group(2).strip()
    return found


def parameters(text):
    return [] if text in ("", "void") else [Param(p) for p in text.split(",")]


def made_comms(params):
    return [p for p in params if p.bare == "MPI_Comm*"]


def comm_param(params):
    for p in params:
        if p.bare == "MPI_Comm":
            return p
    return None


def descriptor(call, name):
    keys = [k for k, _ in call.pairs]
    return '  {"%s", %d, {%s}, format_call},\n' % (name, len(keys),
                                                  ", ".join('"%s"' % k for k in keys))


def traits(call):
    """Which values name the call's peers; whether it completes requests."""
    keys = [k for k, _ in call.pairs]
    peers = [i for i, k in enumerate(keys) if k in ("dest", "source")] if "peer" in call.flags else []
    peers = (peers + [-1, -1])[:2]
    return "  {{%d, %d}, %s},\n" % (peers[0], peers[1],
                                    "true" if "completes" in call.flags else "false")


def find_param(call, params, param_name):
    """The parameter `param_name` names: NAME or NAME|OTHER|..."""
    for name in param_name.split("|"):
        for p in params:
            if p.name == name:
                return p
    raise SystemExit("%s has no parameter %s" % (call.name, param_name))


def value_expression(call, params, param_name, fortran):
    deref = param_name.startswith("*")
    param = find_param(call, params, param_name.lstrip("*"))
    name = param.name
    if not fortran:
        return ("(%s != NULL ? (int64_t)*%s : -1)" % (name, name)) if deref else "(int64_t)%s" % name
    # Every Fortran argument is a reference; integers are default integers
    # unless C has a wider type for them.
    ctype = param.bare.replace("*", "")
    ftype = ctype if ctype in ("MPI_Aint", "MPI_Offset", "MPI_Count") else "MPI_Fint"
    return "(int64_t)*(const %s*)%s" % (ftype, name)


RETURNED = "  if (r != NULL) record_returned();"
# The program sees errno as it was when it made the call until the real call
# runs, and as the real call left it after: whatever the library does around
# the call, its own errno never reaches the program.
ENTRY_ERRNO = "  int entry_errno = errno;"
CALL_ERRNO = "  int call_errno = errno;"


def traced_record(index, fill, comm, world, capture=None, site="CALL_SITE()"):
    """Records the call made at `site`; size_unknown when its communicator
    was not known (the record itself belongs to the flusher once it is
    ended). `capture`: the array and count of the requests a wait or test is
    given."""
    out = ["  bool size_unknown = false;"] if comm else []
    if capture:
        out.append("  struct captured_requests captured;")
    out += ["  struct record* r = record_call(%d, %s);" % (index, site)]
    if capture:
        out.append("  capture_requests(&captured, %s, %s);" % capture)
    # The values a call does not trace are zero, so that the flusher tells
    # calls apart by all of them (a wait's requests are the last).
    out += ["  if (r != NULL) {"] + fill + \
        ["    for (int i = %d; i < TRACE_VALUES; ++i) r->value[i] = 0;" % len(fill)]
    if world:
        out += ["    r->size = world_size_now();", "    r->context = NO_DESCRIPTION;"]
    elif comm:
        out += ["    record_comm(r, %s);" % comm, "    size_unknown = r->size < 0;"]
    else:
        out += ["    r->size = NO_SIZE;", "    r->context = NO_DESCRIPTION;"]
    if capture:
        out.append("    describe_requests(r, &captured);")
    return out + ["    record_end(r);", "  }"]


MAKING = [("dup", "MADE_AS_DUPLICATE"), ("colour", "MADE_BY_COLOUR"),
          ("leader", "MADE_BY_LEADER"), ("group", "MADE_BY_GROUP"),
          ("between", "MADE_BETWEEN"), ("elsewhere", "MADE_ELSEWHERE")]


def making(call):
    return next((kind for flag, kind in MAKING if flag in call.flags), "MADE_ONE")


def count_on_parent(call, made, comm, handle):
    """Counts the call on its parent when it is entered (a call that makes
    a communicator)."""
    if not made:
        return []
    count = "count_on_parent(%s, %s)" % (handle(comm, "MPI_Comm"), making(call)) if comm \
        else "no_parent()"
    return ["  struct parent_count parent_count = %s;" % count]


def learn_made(call, params, made, comm, handle):
    """Names the communicator `made` after the call succeeded. `handle`
    turns a parameter into the C handle or value it stands for."""
    how = making(call)
    colour = "0"
    if "colour" in call.flags:
        colour = handle(find_param(call, params, "color"), "int")
    elif "group" in call.flags:
        colour = handle(find_param(call, params, "tag"), "int")
    parent = handle(comm, "MPI_Comm") if comm else "comm_null()"
    return "    learn_made(%s, %s, parent_count, %s, %s);" % (handle(made, "MPI_Comm*"), parent,
                                                            how, colour)


def request_param(params):
    for p in params:
        if p.bare in ("MPI_Request*", "MPI_Request[]"):
            return p
    return None


def capture_of(call, params):
    """The array and count of requests a wait or test is given."""
    if "completes" not in call.flags:
        return None
    count = next((p.name for p in params if p.name in ("count", "incount")), "1")
    return (request_param(params).name, count)


def remember_request(call, index, params, comm):
    """Describes the request the call made, once it has returned."""
    made = request_param(params)
    if made is None or made.bare != "MPI_Request*" or call.flags & {"completes", "starts"}:
        return []
    names = [p.name for p in params]
    peer = "PEER_ALL" if comm else "PEER_UNKNOWN"
    if "peer" in call.flags:
        peer = "(int32_t)%s" % ("source" if "source" in names else
                                find_param(call, params, "source|dest").name)
    tag = "NO_TAG"
    if "peer" in call.flags:
        tag = "(int32_t)%s" % ("recvtag" if "recvtag" in names else "tag")
    description = "entry_description(comm_entry(%s))" % comm.name if comm else "NO_DESCRIPTION"
    return ["    remember_request(*%s, %d, %s, %s, %s);" % (made.name, index, peer, tag, description)]


def c_handle(param, ctype):
    return "*%s" % param.name if ctype == "MPI_Comm*" else param.name


def c_wrapper(call, name, index, params):
    decl = ", ".join(p.text for p in params) or "void"
    args = ", ".join(p.name for p in params)
    comm = comm_param(params)
    made = [] if "forget" in call.flags else made_comms(params)
    out = ["EXPORT int %s(%s) {" % (name, decl),
           "  __typeof__(&%s) real = REAL(%s);" % (name, name)]
    if "forget" in call.flags or "forgetrequest" in call.flags:
        forget = "forget_comm(*%s)" if "forget" in call.flags else "forget_freed_request(%s)"
        check = "  if (%s != NULL) " % params[0].name if "forget" in call.flags else "  "
        out += [ENTRY_ERRNO, check + forget % params[0].name + ";",
                "  errno = entry_errno;", "  return real(%s);" % args, "}", ""]
        return out
    fill = ["    r->value[%d] = %s;" % (i, value_expression(call, params, p, False))
            for i, (_, p) in enumerate(call.pairs)]
    capture = capture_of(call, params)
    record = traced_record(index, fill, comm and comm.name, "world" in call.flags, capture)
    if "after" in call.flags:
        out += ["  int rc = real(%s);" % args, CALL_ERRNO] + record + \
            [RETURNED, "  errno = call_errno;", "  return rc;", "}", ""]
        return out
    out += [ENTRY_ERRNO] + record + count_on_parent(call, made, comm, c_handle)
    if "abort" in call.flags:
        out.append("  stream_send_now();")
    out += ["  errno = entry_errno;", "  int rc = real(%s);" % args, CALL_ERRNO, RETURNED]
    if capture:
        out.append("  forget_completed(&captured, %s);" % capture[0])
    requests = remember_request(call, index, params, comm)
    if made or comm or requests:
        out.append("  if (rc == MPI_SUCCESS) {")
        out += [learn_made(call, params, p, comm, c_handle) for p in made]
        out += requests
        if comm and "world" not in call.flags:
            out.append("    if (size_unknown) learn_comm(%s);" % comm.name)
        out.append("  }")
    if "finish" in call.flags:
        out.append("  stream_send_now();")
    out += ["  errno = call_errno;", "  return rc;", "}", ""]
    return out


FORTRAN_FORMS = ["%s_", "%s__", "%s", "%S", "%s_f08_"]


def fortran_handle(param, ctype):
    if ctype in ("MPI_Comm", "MPI_Comm*"):
        return "fortran_comm(%s)" % param.name
    return "(int64_t)*(const MPI_Fint*)%s" % param.name


def fortran_parameters(name, params):
    """The C parameters a call's Fortran entry point takes, and its
    parameter list and argument list: every argument a reference, then
    ierror, then the hidden lengths of its strings."""
    if name == "MPI_Init":
        params = []
    elif name == "MPI_Init_thread":
        params = params[2:]
    fparams = ["void* %s" % p.name for p in params] + ["MPI_Fint* ierror"]
    fparams += ["size_t length%d" % i for i, p in enumerate(params) if "char" in p.bare]
    args = ", ".join(p.split()[-1].lstrip("*") for p in fparams)
    return params, ", ".join(fparams), args


def fortran_wrapper(call, name, index, params):
    """A static function taking the Fortran arguments and the entry point to
    chain to, and one exported function per name form. Requests are not
    described: a Fortran wait or test carries no descriptions."""
    if "forgetrequest" in call.flags:
        return []
    params, decl, args = fortran_parameters(name, params)
    kind = "fortran_%s" % name.lower()
    out = ["typedef void (*%s_fn)(%s);" % (kind, decl),
           "static void %s(%s_fn real, %s) {" % (kind, kind, decl)]
    if "forget" in call.flags:
        out += [ENTRY_ERRNO,
                "  if (%s != NULL) forget_comm(fortran_comm(%s));" % (params[0].name, params[0].name),
                "  errno = entry_errno;", "  real(%s);" % args, "}", ""]
        return out + fortran_forms(name, kind, decl, args, with_site=False)
    out[1] = "static void %s(%s_fn real, const void* site, %s) {" % (kind, kind, decl)
    comm = comm_param(params)
    made = made_comms(params)
    fill = ["    r->value[%d] = %s;" % (i, value_expression(call, params, p, True))
            for i, (_, p) in enumerate(call.pairs)]
    record = traced_record(index, fill, comm and "fortran_comm(%s)" % comm.name,
                           "world" in call.flags, site="site")
    succeeded = "(ierror == NULL || *ierror == MPI_SUCCESS)"
    if "after" in call.flags:
        out += ["  real(%s);" % args, CALL_ERRNO] + record
        out += [RETURNED, "  errno = call_errno;", "}", ""]
        return out + fortran_forms(name, kind, decl, args)
    out += [ENTRY_ERRNO] + record + count_on_parent(call, made, comm, fortran_handle)
    if "abort" in call.flags:
        out.append("  stream_send_now();")
    out += ["  errno = entry_errno;", "  real(%s);" % args, CALL_ERRNO, RETURNED]
    if made or comm:
        out.append("  if %s {" % succeeded)
        out += [learn_made(call, params, p, comm, fortran_handle) for p in made]
        if comm and "world" not in call.flags:
            out.append("    if (size_unknown) learn_comm(fortran_comm(%s));" % comm.name)
        out.append("  }")
    if "finish" in call.flags:
        out.append("  stream_send_now();")
    out += ["  errno = call_errno;", "}", ""]
    return out + fortran_forms(name, kind, decl, args)


def fortran_forms(name, kind, decl, args, with_site=True):
    """The exported entry points, each passing its caller on as the site."""
    out = []
    site = "__builtin_return_address(0), " if with_site else ""
    for form in FORTRAN_FORMS:
        symbol = form.replace("%s", name.lower()).replace("%S", name.upper())
        out += ["EXPORT void %s(%s) {" % (symbol, decl),
                "  %s((%s_fn)resolve_fortran(&fortran_slot[%d], \"%s\"), %s%s);"
                % (kind, kind, fortran_symbol_index(symbol), symbol, site, args),
                "}", ""]
    return out


# MPICH's Fortran entry points; its mpi_f08 module's are not wrapped (they
# reach the C functions through a further function of the module).
CALLER_FORMS = ["%s_", "%s__", "%s", "%S"]


def fortran_caller_wrapper(name, params):
    """For an MPI whose Fortran bindings call the C functions: entry points
    that only keep their caller for the C wrapper to record as the site."""
    _, decl, args = fortran_parameters(name, params)
    out = []
    for form in CALLER_FORMS:
        symbol = form.replace("%s", name.lower()).replace("%S", name.upper())
        out += ["EXPORT void %s(%s) {" % (symbol, decl),
                "  const void* outer = fortran_caller;",
                "  fortran_caller = __builtin_return_address(0);",
                "  ((void (*)(%s))resolve_fortran(&fortran_slot[%d], \"%s\"))(%s);"
                % (decl, fortran_symbol_index(symbol), symbol, args),
                "  fortran_caller = outer;",
                "}", ""]
    return out


fortran_symbols = []


def fortran_symbol_index(symbol):
    fortran_symbols.append(symbol)
    return len(fortran_symbols) - 1


def main():
    argv = sys.argv[1:]
    split = argv.index("--")
    output, compiler = argv[0], argv[split + 1:]
    fortran = "--fortran" in argv[1:split]
    callers = "--fortran-callers" in argv[1:split]
    declared = declarations(compiler)
    descriptors, call_traits, wrappers, fortran_code = [], [], [], []
    for call in table():
        for name in (call.name, call.name + "_c"):
            if name not in declared:
                continue
            params = parameters(declared[name])
            index = len(descriptors)
            descriptors.append(descriptor(call, name))
            call_traits.append(traits(call))
            wrappers += c_wrapper(call, name, index, params)
            if fortran and name == call.name:
                fortran_code += fortran_wrapper(call, name, index, params)
            elif callers and name == call.name and not call.flags & {"forget", "forgetrequest"}:
                fortran_code += fortran_caller_wrapper(name, params)
    with open(output, "w") as out:
        out.write("// Written by dravi/wrappers.py from its table of calls; do not edit.\n\n")
        out.write("const struct call_descriptor dravi_calls[] = {\n%s};\n\n" % "".join(descriptors))
        out.write("const struct call_traits dravi_traits[] = {\n%s};\n\n" % "".join(call_traits))
        out.write("\n".join(wrappers))
        if fortran or callers:
            out.write("\nstatic _Atomic(void*) fortran_slot[%d];\n\n" % len(fortran_symbols))
            out.write("\n".join(fortran_code))


if __name__ == "__main__":
    main()
