#!/bin/bash
# docs/testing.md's CI job, for GitHub Actions and for GitLab CI: each file
# read by a YAML parser (PyYAML) and held to what the guide says of it:
# both architectures, the same commands in both, a report whose name is
# the preset's, kept when a scenario fails; the commands themselves pass
# bash -n and shellcheck.
#   ci.sh SOURCE_DIR
. "$(dirname "$0")/../support/lib.sh"
src=$1
python3 -c 'import yaml' 2>/dev/null || skip "python3 cannot import yaml (scripts/deps.sh installs python3-yaml)"
temp_dir

python3 - "$src/docs/testing.md" >commands.sh 2>problems.txt <<'PY'
import sys
import yaml

# The guide's YAML blocks, each named by its first line, "# FILE".
blocks, inside = {}, None
for line in open(sys.argv[1], encoding="utf-8").read().splitlines():
    if inside is None and line == "```yaml":
        inside = []
    elif inside is not None and line == "```":
        if inside and inside[0].startswith("# "):
            blocks[inside[0][2:]] = "\n".join(inside) + "\n"
        inside = None
    elif inside is not None:
        inside.append(line)

problems = []
def need(ok, what):
    if not ok:
        problems.append(what)

github = yaml.safe_load(blocks[".github/workflows/scenarios.yml"])
gitlab = yaml.safe_load(blocks[".gitlab-ci.yml"])

# GitHub Actions. YAML 1.1 reads the key "on" as true.
need(github.get("on", github.get(True)) == ["push", "pull_request"], "GitHub: on push and pull_request")
job = github["jobs"]["scenarios"]
need(job["strategy"]["matrix"] == {"preset": ["native", "i386"]}, "GitHub: a job for each preset")
need(job["strategy"]["fail-fast"] is False, "GitHub: one preset's failure does not cancel the other")
need(job["env"] == {"PRESET": "${{ matrix.preset }}"}, "GitHub: PRESET is the matrix's")
steps = job["steps"]
need(all(set(step) <= {"name", "uses", "run", "if", "with"} and ("uses" in step) != ("run" in step) for step in steps),
     "GitHub: each step either uses an action or runs commands")
need(steps[0].get("uses", "").startswith("actions/checkout@"), "GitHub: the checkout first")
upload = steps[-1]
need(upload.get("uses", "").startswith("actions/upload-artifact@") and upload.get("if") == "always()",
     "GitHub: the report kept, whatever the scenarios did")
need(upload["with"]["name"] == "scenarios-${{ matrix.preset }}", "GitHub: an artifact named for its preset")
need(upload["with"]["path"].splitlines() == ["report-${{ matrix.preset }}.xml", "failed-${{ matrix.preset }}/"],
     "GitHub: the artifact holds the preset's report and waveforms")
github_commands = [line for step in steps if "run" in step for line in step["run"].splitlines()]

# GitLab CI.
job = gitlab["scenarios"]
need(job["image"] == github["jobs"]["scenarios"]["container"], "GitLab: the image GitHub's job runs in")
need(job["parallel"]["matrix"] == [{"PRESET": ["native", "i386"]}], "GitLab: a job for each preset")
need(job["script"] == github_commands, "GitLab: the very commands of GitHub's job")
need(job["artifacts"] == {"when": "always", "reports": {"junit": "report-*.xml"}, "paths": ["failed-*/"]},
     "GitLab: the report read and the waveforms kept, whatever the scenarios did")

# The report is the preset's, where velmo-test writes it.
runs = [c for c in github_commands if c.startswith("velmo-test ")]
need(len(runs) == 1 and '--junit "report-$PRESET.xml"' in runs[0] and '--vcd-dir "failed-$PRESET"' in runs[0],
     "velmo-test writes report-$PRESET.xml and the waveforms to failed-$PRESET")

for problem in problems:
    print(problem, file=sys.stderr)
print("#!/bin/bash")
print("PRESET=native")
print("\n".join(github_commands))
PY
check_status "reading the CI files" 0 $?
[ ! -s problems.txt ] || fail "the CI files:"$'\n'"$(cat problems.txt)"
bash -n commands.sh || fail "the CI commands are not bash: $(cat commands.sh)"
if command -v shellcheck >/dev/null; then
    shellcheck commands.sh || fail "shellcheck on the CI commands"
fi
finish
