# The suite against the installed console, run from the source tree: the console on PATH, its
# package found where Debian's ROS looks (roslaunch's node from /usr/lib/telvaro), logs in a
# ROS_HOME of the test's own, masters on loopback.
export TELVARO_COMMAND=telvaro TELVARO_BIN=/usr/lib/telvaro/telvaro
export ROS_HOME="$AUTOPKGTEST_TMP/ros" ROS_IP=127.0.0.1
export PYTHONPATH="$PWD/telvaro/test:$PWD/telvaro"
suite() {
  /usr/bin/python3 -m pytest -p no:cacheprovider -c telvaro/test/pytest.ini "$@"
}
