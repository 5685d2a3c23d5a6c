# Uses the tovlek module as its documentation does, for mypy --strict: each
# type below must be inferred, and each misuse must be an error (an ignore
# that is not needed is one too, under --strict).
import asyncio
import subprocess
from typing import Optional, Tuple

from typing_extensions import assert_type

import tovlek

assert_type(tovlek.executable, str)
assert_type(tovlek.Popen(["sleep", "1"]), "tovlek.Process[bytes]")
assert_type(tovlek.Popen(["sleep", "1"], text=True), "tovlek.Process[str]")
assert_type(tovlek.Popen(["sleep", "1"], encoding="utf-8"), "tovlek.Process[str]")
assert_type(tovlek.Popen(["sleep", "1"], errors="replace"), "tovlek.Process[str]")
assert_type(tovlek.Popen(["sleep", "1"], universal_newlines=True), "tovlek.Process[str]")
assert_type(tovlek.run(["sleep", "1"], capture_output=True).stdout, bytes)
assert_type(tovlek.run(["sleep", "1"], capture_output=True, text=True).stdout, str)
assert_type(tovlek.run(["sleep", "1"], timeout=1.5, check=True, cwd="/", env={"PATH": "/bin"}).returncode, int)
assert_type(tovlek.Popen(["sleep", "1"], text=True).communicate(timeout=1), Tuple[str, str])
assert_type(tovlek.Popen(["sleep", "1"]).command_pid, Optional[int])
popen: "subprocess.Popen[bytes]" = tovlek.Popen(["sleep", "1"])
assert_type(tovlek.check_output(["echo", "1"]), bytes)
assert_type(tovlek.check_output(["echo", "1"], text=True), str)
assert_type(tovlek.check_output(["echo", "1"], encoding="utf-8", timeout=1.5, cwd="/"), str)
assert_type(tovlek.check_output(["echo", "1"], universal_newlines=True), str)


async def main() -> None:
    p = await tovlek.create_subprocess_exec("sleep", "1", stdout=subprocess.PIPE)
    assert_type(p, tovlek.AsyncioProcess)
    assert_type(p.command_pid, Optional[int])
    process: asyncio.subprocess.Process = p
    assert_type(await p.communicate(), Tuple[bytes, bytes])


tovlek.Popen(["sleep", "1"], txt=True)  # type: ignore[call-overload]
tovlek.run(["sleep", "1"], capture=True)  # type: ignore[call-overload]
tovlek.run("sleep", text=1)  # type: ignore[call-overload]
tovlek.Popen([1])  # type: ignore[list-item]
tovlek.check_output(["echo", "1"], stdout=None)  # type: ignore[call-overload]
tovlek.Popen(["sleep", "1"], timeout=1)  # type: ignore[call-overload]
tovlek.check_output(["echo", "1"], stdout=None)  # type: ignore[call-overload]
tovlek.check_output(["echo", "1"], check=False)  # type: ignore[call-overload]
