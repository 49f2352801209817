"""The package as an editor and a type checker see it: stubs that match the
module, examples that type-check against them, and documentation on every
public name."""

import inspect
import os
import pydoc
import subprocess
import sys

import zelaudio

HERE = os.path.dirname(__file__)


def mypy(*arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", *arguments], capture_output=True, text=True,
                          env=os.environ)


def test_the_examples_type_check_against_the_stubs():
    checked = mypy("mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                   os.environ["ZELAUDIO_EXAMPLES"])
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_a_type_error_against_the_stubs_is_found(tmp_path):
    wrong = tmp_path / "wrong.py"
    wrong.write_text("import zelaudio\n"
                     "with zelaudio.open(zelaudio.Codec.RAW) as stream:\n"
                     "    stream.read().timestamp.upper()\n"
                     "zelaudio.open('raw')\n")
    checked = mypy("mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, str(wrong))
    assert checked.returncode == 1
    assert '"int" has no attribute "upper"' in checked.stdout
    assert 'incompatible type "str"; expected "Codec"' in checked.stdout


def test_the_stubs_match_the_module():
    checked = mypy("mypy.stubtest", "zelaudio", "--allowlist",
                   os.path.join(HERE, "stubtest_allowlist.txt"))
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_the_package_ships_its_types():
    folder = os.path.dirname(zelaudio.__file__)
    assert {"__init__.pyi", "py.typed"} <= set(os.listdir(folder))


def public_objects():
    for name in dir(zelaudio):
        if name.startswith("_"):
            continue
        value = getattr(zelaudio, name)
        yield name, value
        if inspect.isclass(value) and value.__module__ == "zelaudio":
            for member, attribute in vars(value).items():
                if not member.startswith("_") and not isinstance(attribute, int):
                    yield f"{name}.{member}", attribute


def test_every_public_name_has_a_docstring():
    missing = [name for name, value in public_objects()
               if not inspect.ismodule(value) and not (getattr(value, "__doc__", "") or "").strip()]
    assert missing == []


def test_help_on_open_tells_the_whole_story():
    text = pydoc.render_doc(zelaudio.open, renderer=pydoc.plaintext)
    assert "open(codec: zelaudio.Codec, *, bitrate: int = 0, samplerate: int = 0" in text
    for subject in ["Codec", "bitrate", "samplerate", "source", "channels", "Stream", "read()",
                    "Frame", "memoryview", "GIL", "KeyboardInterrupt", "ParameterError",
                    "DaemonError", "TypeError", "ValueError", "Audio stream could not be setup"]:
        assert subject in text, subject
