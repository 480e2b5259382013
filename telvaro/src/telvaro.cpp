// telvaro: operator console. Mode keys typed on the terminal go out on mode_change;
// every pose estimate from the localiser on amcl_pose is printed as one line.

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>

#include <geometry_msgs/PoseWithCovarianceStamped.h>
#include <ros/ros.h>
#include <ros/xmlrpc_manager.h>
#include <std_msgs/Char.h>
#include <tf/transform_datatypes.h>

// The one message reused for every key, and its publisher; both live for the whole process.
std_msgs::Char mode;
ros::Publisher mode_pub;

// Tells the graph watch (below) that a key went out, so that a key nobody received is said.
void key_published(char key);
// A key that is no character (an arrow, Home, Delete, F5, a mouse report) comes as an escape
// sequence: ESC [ ... and a final byte from @ to ~ (CSI), ESC O and a byte (SS3), ESC and one other
// byte (Alt and a key), or the 8-bit CSI byte 0x9B. The whole sequence is one key, and no mode key:
// the digits and the letters a-d inside it must not switch modes. A terminal writes a sequence at
// once, but over a slow link its rest may come a pass later, so what is under way is kept between
// polls. It ends after max_escape_length bytes, or once its next byte has not come for
// escape_timeout: a lone ESC typed a second before a 3 leaves the 3 a mode key.
enum escape_part
{
  no_escape,
  after_esc,
  control_sequence
};
escape_part escape = no_escape;
int escape_length = 0;
std::chrono::steady_clock::time_point escape_last_byte;
const int max_escape_length = 32;
const std::chrono::milliseconds escape_timeout(500);

// Whether the byte belongs to an escape sequence: one it starts, or the one under way, which it
// may end. A byte that can't go on with a sequence ends it and is a key of its own (no mode key:
// digits and a-d always can).
bool in_escape_sequence(unsigned char byte, bool eight_bit_csi)
{
  if (escape != no_escape && escape_length >= max_escape_length)
    escape = no_escape;
  switch (escape)
  {
    case no_escape:
      if (byte == 0x1B)
        escape = after_esc;
      else if (byte == 0x9B && eight_bit_csi)
        escape = control_sequence;
      else
        return false;
      escape_length = 0;
      break;
    case after_esc:
      // SS3 is taken as CSI: some terminals put parameters after it too (ESC O 1 ; 5 P). ESC ESC is
      // Alt and a sequence (rxvt's Alt-Up is ESC ESC [ A): the second ESC goes on.
      escape = byte == '[' || byte == 'O' ? control_sequence : byte == 0x1B ? after_esc : no_escape;
      break;
    case control_sequence:
      // Parameters and intermediates (0x20-0x3F) go on, a final byte ends it, anything else ends
      // it without belonging to it.
      if (byte >= 0x40 && byte <= 0x7E)
        escape = no_escape;
      else if (byte < 0x20 || byte > 0x3F)
      {
        escape = no_escape;
        return in_escape_sequence(byte, eight_bit_csi);
      }
      break;
  }
  ++escape_length;
  return true;
}

// Takes at most one key from stdin without waiting. Line editing and echo are off only for the
// length of the read, so the operator's terminal is untouched between polls; ISIG stays on so
// that Ctrl-C still reaches the client library's handler.
void kbhit()
{
  struct termios saved_attrs;
  const bool is_terminal = tcgetattr(STDIN_FILENO, &saved_attrs) == 0;
  if (is_terminal)
  {
    struct termios raw_attrs = saved_attrs;
    raw_attrs.c_lflag &= ~(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw_attrs);
  }
  const int saved_flags = fcntl(STDIN_FILENO, F_GETFL, 0);
  fcntl(STDIN_FILENO, F_SETFL, saved_flags | O_NONBLOCK);

  // 0x9B is CSI only where the terminal's input is not UTF-8; in UTF-8 it is inside characters.
#ifdef IUTF8
  const bool eight_bit_csi = is_terminal && !(saved_attrs.c_iflag & IUTF8);
#else
  const bool eight_bit_csi = is_terminal;
#endif

  // Nothing waiting reads as end of input (stored as the byte 0xFF, no mode key).
  int got = getchar();
  // An escape sequence is taken whole in one pass, as far as it has come: it is this pass's key.
  // The byte after it that is no part of it is the next pass's.
  bool took_escape = false;
  while (got != EOF && in_escape_sequence(static_cast<unsigned char>(got), eight_bit_csi))
  {
    took_escape = true;
    got = escape == no_escape ? EOF : getchar();
  }
  // stdio keeps end of file once seen and would never read again: a second writer of a named pipe,
  // or a terminal with MIN 0 (where an empty read returns 0 bytes), would lose every later key.
  if (got == EOF)
    clearerr(stdin);
  else if (took_escape)
    ungetc(got, stdin);
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  if (took_escape)
    escape_last_byte = now;
  else if (escape != no_escape && now - escape_last_byte > escape_timeout)
    escape = no_escape;
  const char key = took_escape ? '\0' : static_cast<char>(got);

  if (is_terminal)
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_attrs);
  fcntl(STDIN_FILENO, F_SETFL, saved_flags);

  const bool is_mode_key = (key >= '0' && key <= '9') || (key >= 'a' && key <= 'd');
  if (is_mode_key)
  {
    printf("You entered mode %c:\r\n", key);
    puts("\nPlease enter your comment:");
    mode.data = static_cast<unsigned char>(key);
    mode_pub.publish(mode);
    key_published(key);
  }
}

// Prints every pose estimate of the localiser as x, y and heading in degrees.
class map_show
{
public:
  map_show() : received(0)
  {
    sub = nh.subscribe("amcl_pose", 50, &map_show::map_callback, this);
    puts("kaishi\r");
  }

  ~map_show()
  {
    sub.shutdown();
  }

  void map_callback(const geometry_msgs::PoseWithCovarianceStamped::ConstPtr& msg)
  {
    ++received;
    // The fixed factor 57.3, not 180/pi: headings have always been printed with it, and what
    // operators and their logs compare against relies on it.
    double heading = tf::getYaw(msg->pose.pose.orientation) * 57.3;
    // A quaternion of length 0 has no heading. The sign of the NaN that says so is the processor's
    // (x86's default NaN is negative, ARM's positive) and means nothing: print the robot's "nan".
    if (std::isnan(heading))
      heading = std::fabs(heading);
    std::cout << "now position  x=" << msg->pose.pose.position.x << "   y= " << msg->pose.pose.position.y
              << "  yaw=" << heading << std::endl;
  }

  // For the graph watch: the subscription, and the poses taken so far (counted, as a count is
  // all the watch needs to see that poses arrive, and costs nothing on the pose path).
  const ros::Subscriber& subscription() const
  {
    return sub;
  }
  unsigned long received;

private:
  ros::NodeHandle nh;
  ros::Subscriber sub;
};

// Says on stderr, through the node's logger (so also on /rosout), what stdout can't show: a key that
// reached no subscriber, poses that never came or stopped, a master that stopped answering. Each
// notice is said once when its state changes, never once a pass. All of it is at Warn: rosconsole
// prints Info on stdout, which holds the console's own bytes alone. It runs on the loop's thread,
// once a pass, and nothing of it waits: the master is asked over a non-blocking socket, one step a
// pass, so that a master that takes connections but never answers holds up no key.
class graph_watch
{
public:
  // Poses further apart than this are taken as stopped (the manual page says why 5 s).
  static const int pose_bound = 5;

  explicit graph_watch(const map_show& poses)
    : poses(poses)
    , pose_topic(poses.subscription().getTopic())
    , poses_seen(0)
    , pose_state(pose_waiting)
    , last_pose(ros::SteadyTime::now())
    , key_owed(false)
    , master_uri(ros::master::getURI())
    , master_address_length(0)
    , master_family(AF_UNSPEC)
    , master_state(master_knows)
    , master_fd(-1)
    , master_step(master_idle)
    , master_sent(0)
    , next_check(ros::SteadyTime::now() + ros::WallDuration(check_interval))
  {
    // Resolved once, now: the client library has just reached the master under this name, and a
    // name lookup on the pass could wait seconds for a name server. IPv4 unless ROS_IPV6 is on,
    // as the client library connects: a name such as localhost may give ::1 first, where a
    // master that listens on IPv4 takes no connection.
    const char* ipv6 = getenv("ROS_IPV6");
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = ipv6 != NULL && strcmp(ipv6, "on") == 0 ? AF_INET6 : AF_INET;
    if (hints.ai_family == AF_INET6)
      hints.ai_flags = AI_V4MAPPED;
    struct addrinfo* found = NULL;
    std::ostringstream port;
    port << ros::master::getPort();
    if (getaddrinfo(ros::master::getHost().c_str(), port.str().c_str(), &hints, &found) == 0 && found != NULL)
    {
      memcpy(&master_address, found->ai_addr, found->ai_addrlen);
      master_address_length = found->ai_addrlen;
      master_family = found->ai_family;
    }
    if (found != NULL)
      freeaddrinfo(found);
    const std::string name = ros::this_node::getName();
    std::ostringstream body;
    body << "<?xml version=\"1.0\"?><methodCall><methodName>lookupNode</methodName><params>"
         << "<param><value><string>" << name << "</string></value></param>"
         << "<param><value><string>" << name << "</string></value></param></params></methodCall>";
    std::ostringstream request;
    request << "POST /RPC2 HTTP/1.0\r\nUser-Agent: telvaro\r\nHost: " << ros::master::getHost() << ":"
            << ros::master::getPort() << "\r\nContent-Type: text/xml\r\nContent-Length: " << body.str().size()
            << "\r\n\r\n"
            << body.str();
    master_request = request.str();
    own_uri_answer = "<string>" + ros::XMLRPCManager::instance()->getServerURI() + "</string>";
  }

  ~graph_watch()
  {
    if (master_fd != -1)
      close(master_fd);
  }

  // After a mode key has been published.
  void key_published(char key)
  {
    if (mode_pub.getNumSubscribers() != 0)
      return;
    ROS_WARN("key %c reached no subscriber of %s and is lost: the topic keeps nothing for a node that "
             "subscribes later",
             key, mode_pub.getTopic().c_str());
    key_owed = true;
  }

  // Once a pass, after the key poll.
  void pass()
  {
    const ros::SteadyTime now = ros::SteadyTime::now();
    if (key_owed && mode_pub.getNumSubscribers() != 0)
    {
      ROS_WARN("a subscriber of %s has connected: keys reach it from now on", mode_pub.getTopic().c_str());
      key_owed = false;
    }
    watch_poses(now);
    watch_master(now);
  }

private:
  enum pose_states { pose_waiting, pose_none_said, pose_flowing, pose_stale_said };
  enum master_states { master_knows, master_forgot, master_silent };
  enum master_steps { master_idle, master_connecting, master_sending, master_reading };
  // The master is asked once a second; an answer not complete within 5 s counts as none.
  static const int check_interval = 1;
  static const int check_timeout = 5;

  void watch_poses(const ros::SteadyTime& now)
  {
    if (poses.received != poses_seen)
    {
      poses_seen = poses.received;
      last_pose = now;
      if (pose_state == pose_none_said)
        ROS_WARN("poses arrive on %s", pose_topic.c_str());
      else if (pose_state == pose_stale_said)
        ROS_WARN("poses arrive on %s again", pose_topic.c_str());
      pose_state = pose_flowing;
      return;
    }
    const double age = (now - last_pose).toSec();
    if (age <= pose_bound || pose_state == pose_none_said || pose_state == pose_stale_said)
      return;
    const unsigned publishers = poses.subscription().getNumPublishers();
    std::ostringstream connected;
    if (publishers == 0)
      connected << "no publisher is connected";
    else
      connected << publishers << (publishers == 1 ? " publisher is" : " publishers are") << " connected";
    if (pose_state == pose_waiting)
    {
      ROS_WARN("no pose on %s in the %d s since start; %s", pose_topic.c_str(), pose_bound,
               connected.str().c_str());
      pose_state = pose_none_said;
    }
    else
    {
      ROS_WARN("the last pose on %s is %d s old; %s", pose_topic.c_str(), static_cast<int>(age),
               connected.str().c_str());
      pose_state = pose_stale_said;
    }
  }

  // One step of the question to the master: lookupNode of this node, over HTTP/1.0, so that the
  // master closes the connection when its answer is complete.
  void watch_master(const ros::SteadyTime& now)
  {
    if (master_step == master_idle)
    {
      if (now < next_check)
        return;
      check_began = now;
      master_answer.clear();
      master_sent = 0;
      master_fd = master_address_length == 0 ?
                      -1 :
                      socket(master_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (master_fd == -1)
        return master_checked(now, false);
      if (connect(master_fd, reinterpret_cast<const struct sockaddr*>(&master_address), master_address_length) == 0)
        master_step = master_sending;
      else if (errno == EINPROGRESS)
        master_step = master_connecting;
      else
        return master_checked(now, false);
    }
    if (master_step == master_connecting)
    {
      struct pollfd ready = { master_fd, POLLOUT, 0 };
      if (poll(&ready, 1, 0) == 1)
      {
        int error = 0;
        socklen_t length = sizeof(error);
        if (getsockopt(master_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
          return master_checked(now, false);
        master_step = master_sending;
      }
    }
    if (master_step == master_sending)
    {
      const ssize_t sent = send(master_fd, master_request.data() + master_sent, master_request.size() - master_sent,
                                MSG_NOSIGNAL);
      if (sent == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return master_checked(now, false);
      if (sent > 0)
        master_sent += sent;
      if (master_sent == master_request.size())
        master_step = master_reading;
    }
    if (master_step == master_reading)
    {
      char chunk[4096];
      for (;;)
      {
        const ssize_t got = recv(master_fd, chunk, sizeof(chunk), 0);
        if (got > 0 && master_answer.size() < 65536)
        {
          master_answer.append(chunk, got);
          continue;
        }
        if (got == 0)
          return master_checked(now, master_answer.compare(0, 7, "HTTP/1.") == 0);
        if (got == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          return master_checked(now, false);
        break;
      }
    }
    if ((now - check_began).toSec() > check_timeout)
      master_checked(now, false);
  }

  void master_checked(const ros::SteadyTime& now, bool answered)
  {
    if (master_fd != -1)
      close(master_fd);
    master_fd = -1;
    master_step = master_idle;
    next_check = now + ros::WallDuration(check_interval);
    const master_states state = !answered ? master_silent :
                                master_answer.find(own_uri_answer) != std::string::npos ? master_knows :
                                                                                          master_forgot;
    if (state == master_state)
      return;
    if (state == master_silent)
      ROS_WARN("the ROS master at %s does not answer: nodes that start now can't find this console, "
               "connections already made go on",
               master_uri.c_str());
    else if (state == master_forgot)
      ROS_WARN("the ROS master at %s answers, but as a new master that does not know this console: nodes "
               "that start now can't find it; start the console again",
               master_uri.c_str());
    else
      ROS_WARN("the ROS master at %s answers again", master_uri.c_str());
    master_state = state;
  }

  const map_show& poses;
  const std::string pose_topic;
  unsigned long poses_seen;
  pose_states pose_state;
  ros::SteadyTime last_pose;
  bool key_owed;

  const std::string master_uri;
  struct sockaddr_storage master_address;
  socklen_t master_address_length;
  int master_family;
  std::string master_request;
  std::string own_uri_answer;
  master_states master_state;
  int master_fd;
  master_steps master_step;
  size_t master_sent;
  std::string master_answer;
  ros::SteadyTime check_began;
  ros::SteadyTime next_check;
};

// The one graph watch, once main has made it.
graph_watch* watch = NULL;

void key_published(char key)
{
  if (watch != NULL)
    watch->key_published(key);
}

// A standard descriptor closed at start (a shell's `>&-`) is the number the client library's first
// sockets would get: the console's lines would go into its connection to the master, and the key
// poll would read a socket. As daemons do, /dev/null fills the gap first. Returns false if it can't.
bool open_closed_standard_descriptors()
{
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
  {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    // open() takes the lowest free number: this one, as the lower ones are open by now.
    if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) == -1)
      return false;
  }
  return true;
}

// SIGHUP (the terminal hung up: a dropped ssh session) and SIGTERM (kill, a service manager) end
// the console as Ctrl-C does: the client library's handler of SIGINT only asks for the shutdown,
// and the node then unregisters on its way out. Their default action ends the process at once,
// and the master goes on listing a node that is gone. A signal ignored at start (nohup) stays so.
extern "C" void request_shutdown(int)
{
  ros::requestShutdown();
}

void shut_down_on_hangup_and_termination()
{
  const int signals[] = { SIGHUP, SIGTERM };
  for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i)
  {
    struct sigaction action;
    if (sigaction(signals[i], NULL, &action) != 0 || action.sa_handler == SIG_IGN)
      continue;
    memset(&action, 0, sizeof action);
    action.sa_handler = request_shutdown;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signals[i], &action, NULL);
  }
}

// http://HOST:PORT, with an optional trailing slash: HOST a name or an IPv4 address, PORT 1 to
// 65535. The client library takes the master's URI apart unchecked: without "http://" or a port
// it stops on a breakpoint trap, and with a port that is no number, or an IPv6 address, it tries
// a wrong address for ever.
bool is_master_uri(const std::string& uri)
{
  const std::string scheme = "http://";
  if (uri.compare(0, scheme.size(), scheme) != 0)
    return false;
  std::string rest = uri.substr(scheme.size());
  if (!rest.empty() && rest[rest.size() - 1] == '/')
    rest.erase(rest.size() - 1);
  const std::string::size_type colon = rest.find(':');
  if (colon == 0 || colon == std::string::npos)
    return false;
  const std::string host_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
  const std::string port = rest.substr(colon + 1);
  if (rest.find_first_not_of(host_chars) != colon || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long number = strtol(port.c_str(), NULL, 10);
  return number >= 1 && number <= 65535;
}

// The master's URI as the client library takes it: the last __master:= argument that is not empty,
// else ROS_MASTER_URI (unset, the library's default is http://localhost:11311). Returns false,
// with the reason on stderr, when it is malformed; nothing has been contacted then.
bool master_uri_is_well_formed(int argc, char** argv)
{
  const char* value = getenv("ROS_MASTER_URI");
  const char* given_as = "ROS_MASTER_URI=";
  const char* const argument = "__master:=";
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], argument, strlen(argument)) == 0 && argv[i][strlen(argument)] != '\0')
    {
      value = argv[i] + strlen(argument);
      given_as = argument;
    }
  if (value == NULL || is_master_uri(value))
    return true;
  fprintf(stderr,
          "telvaro: %s%s is not of the form http://HOST:PORT (for instance http://localhost:11311, or "
          "http://robot.local:11311); nothing was contacted\n",
          given_as, value);
  return false;
}

int main(int argc, char** argv)
{
  if (!open_closed_standard_descriptors())
  {
    fprintf(stderr, "telvaro: a standard descriptor is closed and /dev/null can't take its place: %s\n",
            strerror(errno));
    return 1;
  }
  if (!master_uri_is_well_formed(argc, argv))
    return 2;
  shut_down_on_hangup_and_termination();
  ros::init(argc, argv, "telvaro");
  ros::NodeHandle nh;

  mode_pub = nh.advertise<std_msgs::Char>("mode_change", 10);

  // roscpp subscribes to this parameter at the master on the first log record. When that record
  // is our own shutdown warning, because a newer console took the name, the subscription goes out
  // under our old address and the master shuts the newer console down as well. Subscribing now,
  // while the name is ours (the advertisement above has waited for the master), keeps the
  // shutdown path silent towards the master.
  bool rosout_disable_topics_generation = false;
  ros::param::getCached("/rosout_disable_topics_generation", rosout_disable_topics_generation);

  ros::Rate loop_rate(10.0);
  map_show pose_monitor;
  puts("Please enter your comment:");
  graph_watch graph(pose_monitor);
  watch = &graph;

  while (nh.ok())
  {
    ros::spinOnce();
    kbhit();
    graph.pass();
    loop_rate.sleep();
  }
  watch = NULL;
  return 0;
}
