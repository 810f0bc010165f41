#!/usr/bin/python
# -*- coding: utf-8 -*-

# Copyright: 2026 The ddpapply developers (see COPYRIGHT in this collection)

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: apply
short_description: Apply a device-driver package to an installation tree with ddpapply
version_added: "1.0.0"
description:
  - Applies the device-driver profiles (C(*.DDP)) of a package to an
    installation tree whose drives are host directories or FAT disk images,
    by running C(ddpapply), and tells from the run's report whether any
    drive changed.
  - In check mode C(ddpapply) runs in its own check mode (C(-n)), presence
    checks included, and changes no byte on any drive; the task says what
    a real run would change.
  - In diff mode the task shows what C(ddpapply --diff) shows, a unified
    diff for each text file and one line for any other file or directory.
  - By default an ABIOS.SYS line that the file held before the run is not
    written again (I(skip_held_abios)), so that a second run of the same
    package reports C(ok).
options:
  source:
    description:
      - The package's directory, as a drive path.
    type: str
    default: 'A:\'
  target:
    description:
      - The directory to install into, as a drive path (C(C:\DRIVERS)).
      - Without it the root of the boot drive. Needed with I(profiles).
    type: str
  profiles:
    description:
      - The file names of the profiles to apply (C(NET.DDP)); without them
        every profile of the package.
    type: list
    elements: str
  drives:
    description:
      - The drives of the run, each drive letter with the host directory or
        the FAT disk image (C(FILE), or C(FILE@N) for partition N) that is
        that drive, as C(DDP_DRIVE_<letter>) says.
      - Values of C(DDP_DRIVE_<letter>) in the environment of the module are
        not used, so that these are the only drives mapped that way.
    type: dict
    required: true
  journal:
    description:
      - A directory, missing or empty, in which ddpapply saves what each
        change replaces, so that C(ddpapply --undo) can put it back.
    type: path
  skip_held_abios:
    description:
      - Leave out an ABIOS line that ABIOS.SYS held before the run (the
        report says C(skipped)). Without it, every run appends its ABIOS
        lines again, as the system does, and so always changes ABIOS.SYS.
    type: bool
    default: true
  executable:
    description:
      - The C(ddpapply) program; by default the one found on C(PATH).
    type: path
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
  platform:
    platforms: posix
notes:
  - The task fails when ddpapply ends with exit status 1 (initialisation
    failed, a drive held by another run), 2 (SOURCE or TARGET absent), 3
    (no profile run), 4 (a profile failed, or its presence check rejected
    the package) or 64 (a wrong call), with the reason ddpapply gives.
  - C(DDP_REPORT), C(DDP_DRY_RUN), C(DDP_JOURNAL) and C(DDP_LOG) in the
    environment of the module are not used; the other variables of
    ddpapply (C(DDP_BOOT_DRIVE), C(DDP_LIBPATH), C(DDP_CHECK_TIMEOUT), ...)
    can be set with the task's C(environment).
requirements:
  - ddpapply 1.0.0 or later, with run reports of schema 1
author:
  - The ddpapply developers
'''

EXAMPLES = r'''
- name: Apply the network diskette to a tree
  ddpapply.ddp.apply:
    source: 'A:\'
    target: 'C:\'
    drives:
      A: /srv/diskettes/netcard
      C: /srv/trees/pc17

- name: Only the SCSI profile, into partition 1 of a disk image, with a journal
  ddpapply.ddp.apply:
    source: 'A:\'
    target: 'C:\DRIVERS'
    profiles:
      - SCSI.DDP
    drives:
      A: /srv/diskettes/adapters.img
      C: /srv/images/pc17.img@1
    journal: /var/lib/ddp/pc17-scsi
  register: applied

- name: Show what the run installed
  ansible.builtin.debug:
    var: applied.report.summary
'''

RETURN = r'''
report:
  description:
    - The run report of ddpapply, as its C(--report) writes it (schema 1),
      with C(changed), C(exit_status), C(reason), C(drives), C(profiles) and
      their C(files), C(statements) and C(abios), C(summary) and C(diff).
  returned: when ddpapply wrote one
  type: dict
  sample:
    schema: 1
    changed: true
    exit_status: 0
    reason: null
    summary: {profiles: 2, applied: 2, failed: 0, files_copied: 6, config_sys_lines: 5, abios_sys_lines: 1}
exit_status:
  description: The exit status of ddpapply.
  returned: always
  type: int
  sample: 0
reason:
  description: Why the run failed, as ddpapply says it, with the reason of each failed profile.
  returned: when the run failed
  type: str
  sample: "1 profile failed: A:\\NET.DDP; A:\\NET.DDP: A:\\NETPROT.SYS is not in the package: not found (2)"
'''

import json
import os
import re

from ansible.module_utils.basic import AnsibleModule

DRIVE_LETTER = re.compile(r'^[A-Za-z]$')
# What these variables would ask for, the module's own arguments decide.
OVERRIDDEN = ('DDP_REPORT', 'DDP_DRY_RUN', 'DDP_JOURNAL', 'DDP_LOG')


def drive_environment(module, drives):
    env = {}
    for letter, where in drives.items():
        if not isinstance(letter, str) or not DRIVE_LETTER.match(letter):
            module.fail_json(msg="drives: %r is no drive letter (A to Z)" % (letter,))
        name = 'DDP_DRIVE_' + letter.upper()
        if name in env:
            module.fail_json(msg="drives: the letter %s is given twice" % letter.upper())
        if not isinstance(where, str) or not where:
            module.fail_json(msg="drives: %s needs a host directory or an image file" % letter.upper())
        env[name] = where
    return env


def clear_inherited(env):
    for name in list(os.environ):
        if name in OVERRIDDEN or (name.startswith('DDP_DRIVE_') and name not in env):
            del os.environ[name]


def command(module, executable):
    params = module.params
    args = [executable]
    if module.check_mode:
        args.append('-n')
    if module._diff:
        args.append('--diff')
    if params['skip_held_abios']:
        args.append('--skip-held-abios')
    if params['journal']:
        args.extend(['--journal', params['journal']])
    # The report alone on standard output (the diff goes into it); "--"
    # so that no path is ever taken for an option.
    args.extend(['--report', '-', '--', params['source']])
    if params['target'] is not None:
        args.append(params['target'])
    args.extend(params['profiles'] or [])
    return args


def failure_text(report, stderr):
    parts = []
    if report and report.get('reason'):
        parts.append(report['reason'])
    for profile in (report or {}).get('profiles') or []:
        if profile.get('outcome') in ('failed', 'not applicable') and profile.get('reason'):
            parts.append('%s: %s' % (profile.get('path'), profile['reason']))
    if not parts and stderr.strip():
        parts.append(stderr.strip().splitlines()[-1])
    return '; '.join(parts) or 'ddpapply failed'


def main():
    module = AnsibleModule(
        argument_spec=dict(
            source=dict(type='str', default='A:\\'),
            target=dict(type='str'),
            profiles=dict(type='list', elements='str'),
            drives=dict(type='dict', required=True),
            journal=dict(type='path'),
            skip_held_abios=dict(type='bool', default=True),
            executable=dict(type='path'),
        ),
        required_by=dict(profiles='target'),
        supports_check_mode=True,
    )
    executable = module.params['executable'] or module.get_bin_path('ddpapply', required=True)
    env = drive_environment(module, module.params['drives'])
    clear_inherited(env)
    # A list and no expansion: every argument reaches ddpapply as written,
    # backslashes and dollar signs of drive paths included.
    rc, out, err = module.run_command(command(module, executable), environ_update=env,
                                      expand_user_and_vars=False, check_rc=False)
    report = None
    if out.strip():
        try:
            report = json.loads(out)
        except ValueError:
            report = None
    if not isinstance(report, dict):
        module.fail_json(msg='ddpapply gave no report: %s' % failure_text(None, err),
                         exit_status=rc, stdout=out, stderr=err)

    changed = report.get('changed')
    if changed is None:
        module.warn('ddpapply could not tell whether anything changed (no scratch directory for its journal)')
        changed = True
    result = dict(changed=bool(changed), report=report, exit_status=rc, stderr=err)
    if module._diff and report.get('diff'):
        result['diff'] = dict(prepared=report['diff'])
    # Every status but 0 fails the task: 1 to 3 and 64 the run, 4 a profile.
    if rc != 0:
        result['reason'] = failure_text(report, err)
        module.fail_json(msg=result['reason'], **result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
