"""The service runs one worker thread per available CPU, and a CPU quota on
its cgroup counts as fewer CPUs than its affinity allows. The same binary
runs twice with the same CPU affinity: once where it is, once moved into a
child cgroup with a smaller quota; their thread counts differ by exactly the
workers the quota takes away, whatever other threads the service keeps.

Needs root and a cgroup hierarchy with the cpu controller that lets the test
make a child cgroup (cgroup v1, or v2 with cpu delegated to the test's own
cgroup); skipped elsewhere."""
import os
import uuid

import pytest

import harness

PERIOD_US = 100000


def own_cpu_cgroup():
    """(the directory of this process's cgroup in the hierarchy that holds the
    cpu controller, whether that hierarchy is v2); skips the test where there
    is none that a child cgroup could take a quota from."""
    with open("/proc/self/cgroup") as f:
        cgroups = [line.rstrip("\n").split(":", 2) for line in f if line.count(":") >= 2]
    with open("/proc/self/mountinfo") as f:
        mounts = []
        for line in f:
            fields = line.split()
            sep = fields.index("-", 6)
            mounts.append((fields[sep + 1], set(fields[sep + 3].split(",")), fields[3],
                           fields[4].replace("\\040", " ")))

    def under(mount_root, mount_point, path):
        if mount_root == "/":
            return os.path.join(mount_point, path.lstrip("/"))
        if path == mount_root or path.startswith(mount_root + "/"):
            return os.path.join(mount_point, path[len(mount_root):].lstrip("/"))
        return None

    for hierarchy, controllers, path in cgroups:
        if "cpu" in controllers.split(","):
            for fs_type, options, root, point in mounts:
                if fs_type == "cgroup" and "cpu" in options and under(root, point, path):
                    return under(root, point, path), False
    for hierarchy, controllers, path in cgroups:
        if hierarchy == "0" and controllers == "":
            for fs_type, _, root, point in mounts:
                directory = fs_type == "cgroup2" and under(root, point, path)
                if directory:
                    try:
                        with open(os.path.join(directory, "cgroup.subtree_control")) as f:
                            delegated = "cpu" in f.read().split()
                    except OSError:
                        delegated = False
                    if delegated:
                        return directory, True
                    pytest.skip("the cpu controller is not enabled for the children of this process's cgroup")
    pytest.skip("no cgroup hierarchy with the cpu controller is mounted")


def make_child_cgroup(parent, v2, cpus):
    """A new child cgroup of `parent` limited to `cpus` CPUs; its directory."""
    child = os.path.join(parent, f"vigilor-test-{uuid.uuid4().hex[:12]}")
    os.mkdir(child)
    try:
        if v2:
            with open(os.path.join(child, "cpu.max"), "w") as f:
                f.write(f"{cpus * PERIOD_US} {PERIOD_US}")
        else:
            with open(os.path.join(child, "cpu.cfs_period_us"), "w") as f:
                f.write(str(PERIOD_US))
            with open(os.path.join(child, "cpu.cfs_quota_us"), "w") as f:
                f.write(str(cpus * PERIOD_US))
    except OSError:
        os.rmdir(child)
        raise
    return child


def settled_thread_count(service):
    """The service's thread count once it has connected to the broker and the
    count has stayed the same over a run of samples."""
    service.wait_line("Successfully connected to AMQP broker. Starting events consumer service")
    samples = []

    def settled():
        samples.append(len(os.listdir(f"/proc/{service.proc.pid}/task")))
        return len(samples) >= 10 and len(set(samples[-10:])) == 1

    harness.wait_for(settled, interval=0.1, what="a steady thread count")
    return samples[-1]


def test_a_cgroup_cpu_quota_bounds_the_worker_threads():
    if os.geteuid() != 0:
        pytest.skip("making a cgroup needs root")
    parent, v2 = own_cpu_cgroup()
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        pytest.skip("a quota below the affinity needs at least two CPUs")
    affinity = allowed[:4]
    quota_cpus = 2 if len(affinity) > 2 else 1
    try:
        child = make_child_cgroup(parent, v2, quota_cpus)
    except OSError as e:
        pytest.skip(f"cannot make a child cgroup with a CPU quota under {parent}: {e}")

    cpu_list = ",".join(map(str, affinity))
    join_child = ["sh", "-c", 'echo $$ > "$0" && exec "$@"', os.path.join(child, "cgroup.procs")]
    exchange, queue = harness.unique("ex"), harness.unique("q")
    env = harness.base_env(EVENTS_EXCHANGE_NAME=exchange, EVENTS_QUEUE_NAME=queue)
    try:
        with harness.Service(env, launcher=["taskset", "-c", cpu_list]) as free:
            unlimited = settled_thread_count(free)
        with harness.Service(env, launcher=["taskset", "-c", cpu_list, *join_child]) as limited:
            quota_bound = settled_thread_count(limited)
            with open(f"/proc/{limited.proc.pid}/cgroup") as f:
                assert os.path.basename(child) in f.read()
        assert unlimited - quota_bound == len(affinity) - quota_cpus, (
            f"threads: {unlimited} with {len(affinity)} CPUs, {quota_bound} with a quota of {quota_cpus}")
    finally:
        harness.delete_amqp(exchange, queue)
        harness.wait_for(lambda: remove_cgroup(child), timeout=10, what=f"{child} removed")


def remove_cgroup(directory):
    try:
        os.rmdir(directory)
    except FileNotFoundError:
        return True
    except OSError:
        return False  # busy until the kernel has let go of the ended service
    return True
