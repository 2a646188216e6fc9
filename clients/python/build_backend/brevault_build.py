"""A PEP 517 build backend for the brevault package, standard library only.

It packs brevault/*.py into a pure-Python wheel (and, for completeness, an sdist of this
folder), so pip builds the package without downloading setuptools.
"""

import base64
import hashlib
import io
import os
import tarfile
import zipfile

_NAME = "brevault"
_VERSION = "0.1.0"
_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_DIST_INFO = "%s-%s.dist-info" % (_NAME, _VERSION)
_METADATA = ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n"
             "Summary: DB-API 2.0 (PEP 249) driver for the Brevault database server\n"
             "Requires-Python: >=3.9\n" % (_NAME, _VERSION))
_WHEEL = "Wheel-Version: 1.0\nGenerator: brevault_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"


def _package_files():
    package = os.path.join(_ROOT, _NAME)
    for name in sorted(os.listdir(package)):
        if name.endswith(".py"):
            yield "%s/%s" % (_NAME, name), os.path.join(package, name)


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (arcname, digest, len(data))


def _write_wheel(wheel_directory, entries):
    filename = "%s-%s-py3-none-any.whl" % (_NAME, _VERSION)
    record = io.StringIO()
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
        for arcname, data in entries + [(_DIST_INFO + "/METADATA", _METADATA.encode()),
                                        (_DIST_INFO + "/WHEEL", _WHEEL.encode())]:
            wheel.writestr(arcname, data)
            record.write(_record_line(arcname, data))
        record.write(_DIST_INFO + "/RECORD,,\n")
        wheel.writestr(_DIST_INFO + "/RECORD", record.getvalue())
    return filename


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    target = os.path.join(metadata_directory, _DIST_INFO)
    os.makedirs(target, exist_ok=True)
    with open(os.path.join(target, "METADATA"), "w") as f:
        f.write(_METADATA)
    with open(os.path.join(target, "WHEEL"), "w") as f:
        f.write(_WHEEL)
    return _DIST_INFO


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    entries = []
    for arcname, path in _package_files():
        with open(path, "rb") as f:
            entries.append((arcname, f.read()))
    return _write_wheel(wheel_directory, entries)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A .pth file puts this folder on the path, so edits take effect without reinstalling.
    return _write_wheel(wheel_directory, [(_NAME + ".pth", (_ROOT + "\n").encode())])


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (_NAME, _VERSION)
    filename = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as sdist:
        for name in ("pyproject.toml", "README.md", _NAME, "build_backend"):
            path = os.path.join(_ROOT, name)
            if os.path.exists(path):
                sdist.add(path, arcname=base + "/" + name,
                          filter=lambda info: None if "__pycache__" in info.name else info)
        metadata = ("%s\n" % _METADATA).encode()
        info = tarfile.TarInfo(base + "/PKG-INFO")
        info.size = len(metadata)
        sdist.addfile(info, io.BytesIO(metadata))
    return filename
