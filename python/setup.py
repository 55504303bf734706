# The wheels are built by scripts/package.sh (bdist_wheel --plat-name ...);
# everything else is in setup.cfg.
from setuptools import setup

setup()
