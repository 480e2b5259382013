# The suite against the installed console, run from the source tree: the console on PATH, its
# package found where Debian's ROS looks (roslaunch's node from /usr/lib/telvaro), logs in a
# ROS_HOME of the test's own, masters on loopback.
export TELVARO_COMMAND=telvaro TELVARO_BIN=/usr/lib/telvaro/telvaro
export ROS_HOME="$AUTOPKGTEST_TMP/ros" ROS_IP=127.0.0.1
# The harness is a package of telvaro/; the suite's fixtures come with telvaro/test/conftest.py,
# which -c makes the top-level one.
export PYTHONPATH="$PWD/telvaro"
# In a network namespace of its own: the tests reach nothing but it, and the namespaces they
# make for several hosts are made from one that the testbed owns. Besides loopback it has one
# network address (a veth pair's end, in the documentation range), as a machine has, for the
# cases of a graph reachable from the network.
suite() {
  unshare --net -- sh debian/tests/own-network \
    /usr/bin/python3 -m pytest -p no:cacheprovider -c telvaro/test/pytest.ini "$@"
}

# The package's own tests (debian/tests/test_installed.py) in the suite's way, with the suite's
# fixtures and hooks loaded once as a plugin and no conftest at all: pytest 7 (Debian 12) loads
# the -c file's conftest for a test file outside its directory, pytest 8 (Debian 13) only those of
# the paths named, and pytest 9 (Debian testing) not even a conftest named as a path.
installed_tests() {
  suite -v --noconftest -p harness.fixtures debian/tests/test_installed.py "$@"
}
