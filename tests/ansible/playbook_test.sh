#!/bin/sh
# The Ansible collection (contrib/ansible) driving the real program, by
# ansible-playbook on this host: --check --diff changes nothing and shows
# the diff, the first real run reports changed, the second ok with each
# ABIOS line once, on a directory tree and on a FAT image alike; a broken
# package fails with its reason. Then ansible-doc and the sanity tests of
# ansible-test that need no network, on the collection.
# usage: playbook_test.sh DDPAPPLY SOURCE_TREE
set -u
program=$1
top=$2
playbook=/usr/bin/ansible-playbook
PATH=$PATH:/usr/sbin:/sbin

for tool in /usr/bin/ansible-playbook /usr/bin/ansible-doc /usr/bin/ansible-test /usr/bin/python3; do
    [ -x "$tool" ] || { echo "SKIP: needs $tool (ansible-core, see .ci/packages)"; exit 77; }
done
for tool in mkfs.fat mcopy mtype fsck.fat; do
    command -v "$tool" >/dev/null || { echo "SKIP: needs $tool (dosfstools, mtools)"; exit 77; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}

# The collection where Ansible looks for it, and nothing of this user's
# Ansible setup: its own home, temporary directories and an empty config.
mkdir -p "$tmp/collections/ansible_collections/ddpapply" "$tmp/home" "$tmp/local" "$tmp/remote"
ln -s "$top/contrib/ansible" "$tmp/collections/ansible_collections/ddpapply/ddp"
: > "$tmp/ansible.cfg"
export HOME="$tmp/home" ANSIBLE_CONFIG="$tmp/ansible.cfg" ANSIBLE_COLLECTIONS_PATH="$tmp/collections" \
    ANSIBLE_HOME="$tmp/home" ANSIBLE_LOCAL_TEMP="$tmp/local" ANSIBLE_REMOTE_TEMP="$tmp/remote" \
    ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_GALAXY_DISABLE_GPG_VERIFY=1 \
    TMPDIR="$tmp" LC_ALL=C.UTF-8
unset DDP_REPORT DDP_DRY_RUN DDP_JOURNAL DDP_LOG DDP_ROOT

# The example trees: a directory, and a FAT16 image made from the same.
cp -R "$top/examples/target" "$tmp/c"
mkfs.fat -C -F 16 "$tmp/c.img" 32768 >/dev/null || fail "mkfs.fat"
(cd "$top/examples/target" && mcopy -s -m -i "$tmp/c.img" ./* ::/) || fail "mcopy"
cp "$tmp/c.img" "$tmp/c.img.before"
# A package that lacks NETPROT.SYS, on a tree of its own.
mkdir -p "$tmp/broken"
printf ':FILES\r\nNET.SYS \\DRV\\NET.SYS\r\nNETPROT.SYS \\DRV\\NETPROT.SYS\r\n' > "$tmp/broken/NET.DDP"
printf 'net' > "$tmp/broken/NET.SYS"
cp -R "$top/examples/target" "$tmp/broken-c"
cat > "$tmp/vars.json" <<VARS
{"ddpapply": "$program", "adapters": "$top/examples/adapters", "sound": "$top/examples/sound",
 "trees": [{"name": "directory", "c": "$tmp/c"}, {"name": "image", "c": "$tmp/c.img"}],
 "broken": "$tmp/broken", "broken_c": "$tmp/broken-c"}
VARS

run() {
    phase=$1
    shift
    (cd "$tmp" && "$playbook" -i localhost, -c local -e ansible_python_interpreter=/usr/bin/python3 \
        -e "@$tmp/vars.json" -e "phase=$phase" "$@" "$top/tests/ansible/converge.yml") > "$tmp/$phase.out" 2>&1
    status=$?
    cat "$tmp/$phase.out"
    [ $status -eq 0 ] || fail "$phase: ansible-playbook ended with $status"
    grep -q '^localhost *: .* failed=0 ' "$tmp/$phase.out" || fail "$phase: a task failed"
}
abios_count() {
    if [ "$1" = image ]; then mtype -i "$tmp/c.img" ::/QAL/ABIOS.SYS; else cat "$tmp/c/QAL/ABIOS.SYS"; fi |
        tr -d '\r' | grep -c '^DS40.BIO$'
}

run check --check --diff
diff -r "$top/examples/target" "$tmp/c" || fail "check: the directory tree changed"
cmp -s "$tmp/c.img" "$tmp/c.img.before" || fail "check: the image changed"
grep -q '^+DEVICE=C:\\NET\\DE100.SYS /IRQ:10 /IO:300 /MEDIA:AUTO$' "$tmp/check.out" || fail "check: no diff shown"
grep -q 'would create C:\\SOUND\\AUDPRO.SYS' "$tmp/check.out" || fail "check: the sound driver is not in the diff"

run first
for tree in directory image; do
    [ "$(abios_count $tree)" = 1 ] || fail "first: DS40.BIO not once in ABIOS.SYS of the $tree"
done
mtype -i "$tmp/c.img" ::/CONFIG.SYS | grep -q 'DEVICE=C:\\SOUND\\AUDPRO.SYS' || fail "first: the image lacks the sound driver"
fsck.fat -n "$tmp/c.img" >/dev/null || fail "first: fsck.fat finds faults in the image"

run second
grep -q '^localhost *: .* changed=0 ' "$tmp/second.out" || fail "second: something changed"
for tree in directory image; do
    [ "$(abios_count $tree)" = 1 ] || fail "second: DS40.BIO not once in ABIOS.SYS of the $tree"
done

# The module's own documentation, and the sanity tests that run offline.
/usr/bin/ansible-doc -t module ddpapply.ddp.apply > "$tmp/doc.out" 2>&1 || { cat "$tmp/doc.out"; fail "ansible-doc"; }
grep -q 'skip_held_abios' "$tmp/doc.out" || fail "ansible-doc shows no skip_held_abios"
mkdir -p "$tmp/sanity/ansible_collections/ddpapply"
cp -R "$top/contrib/ansible" "$tmp/sanity/ansible_collections/ddpapply/ddp"
set --
for test in compile empty-init future-import-boilerplate line-endings metaclass-boilerplate no-assert \
    no-basestring no-dict-iteritems no-dict-iterkeys no-dict-itervalues no-get-exception \
    no-illegal-filenames no-main-display no-smart-quotes no-unicode-literals replace-urlopen shebang \
    symlinks use-argspec-type-path use-compat-six; do
    set -- "$@" --test "$test"
done
(cd "$tmp/sanity/ansible_collections/ddpapply/ddp" && /usr/bin/ansible-test sanity --python 3.11 "$@") \
    > "$tmp/sanity.out" 2>&1 || { cat "$tmp/sanity.out"; fail "ansible-test sanity"; }
echo "PASS"
