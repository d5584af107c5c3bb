# Sourced by scripts/image and scripts/test: points podman and buildah at a configuration and an
# image store of the project's own under .local/containers, so that nothing machine-wide changes.
#
# Podman gives every container open-file and process limits of its own by default, which fails
# each start where the caller cannot raise its limits ("setrlimit RLIMIT_NOFILE: Operation not
# permitted"). The limits written here are ones the runtime may always set: the caller's hard
# open-file limit, and its hard process limit but at most 32768, the one podman gives the monitor
# process that starts the runtime. runc runs the containers: crun 1.8 refuses a machine whose
# cgroup hierarchies are mixed.
containers_dir="$root/.local/containers"
mkdir -p "$containers_dir"
nofile_hard=$(ulimit -Hn)
nproc_limit=$(ulimit -Hu)
if [ "$nproc_limit" = unlimited ] || ((nproc_limit > 32768)); then nproc_limit=32768; fi
cat >"$containers_dir/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=$nofile_hard:$nofile_hard", "nproc=$nproc_limit:$nproc_limit"]

[engine]
runtime = "runc"
CONF
cat >"$containers_dir/storage.conf" <<CONF
[storage]
driver = "overlay"
graphroot = "$containers_dir/storage"
runroot = "$containers_dir/run"
CONF
export CONTAINERS_CONF="$containers_dir/containers.conf"
export CONTAINERS_STORAGE_CONF="$containers_dir/storage.conf"
