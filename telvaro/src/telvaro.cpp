// telvaro: operator console. Mode keys typed on the terminal go out on mode_change;
// every pose estimate from the localiser on amcl_pose is printed as one line.

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <geometry_msgs/PoseWithCovarianceStamped.h>
#include <ros/ros.h>
#include <ros/network.h>
#include <ros/xmlrpc_manager.h>
#include <std_msgs/Char.h>
#include <tf/transform_datatypes.h>
#include <xmlrpcpp/XmlRpcClient.h>
#include <xmlrpcpp/XmlRpcDispatch.h>
#include <xmlrpcpp/XmlRpcUtil.h>
#include <xmlrpcpp/XmlRpcValue.h>

// The one message reused for every key, and its publisher; both live for the whole process.
std_msgs::Char mode;
ros::Publisher mode_pub;

const double loop_rate_hz = 10.0;
const uint32_t mode_queue_size = 10;
const uint32_t pose_queue_size = 50;

// -- How the console ends: on a signal, or once its standard output has gone

// Set by a signal that ends the console (or by a standard output that has gone): from then on no
// key is taken or published. A signal handler can be handed nothing, so this one is process-wide.
volatile sig_atomic_t end_requested = 0;

// How long the client library gets, from the signal on, to leave the graph. It unregisters from the
// master without a bound, and a master that is paused, or behind a dropped link, would hold the
// console for minutes while the operator takes it for gone.
const int leave_graph_ms = 1500;

// What the console says when that bound is over. The handler that says it may do no more than
// write(2) it, so it is built once, before the handler is installed; process-wide for that handler.
struct
{
  char text[160];
  size_t length;
} bounded_exit_notice;

extern "C" void exit_without_the_master(int)
{
  ssize_t written = write(STDERR_FILENO, bounded_exit_notice.text, bounded_exit_notice.length);
  (void)written;
  _exit(0);
}

// Asks the client library to shut the node down, and bounds how long that may take. Safe in a
// signal handler: it only sets flags and a timer.
void end_console()
{
  end_requested = 1;
  struct itimerval deadline;
  memset(&deadline, 0, sizeof deadline);
  deadline.it_value.tv_sec = leave_graph_ms / 1000;
  deadline.it_value.tv_usec = (leave_graph_ms % 1000) * 1000;
  setitimer(ITIMER_REAL, &deadline, NULL);
  ros::requestShutdown();
}

extern "C" void ending_signal_handler(int)
{
  end_console();
}

// SIGHUP (the terminal hung up: a dropped ssh session), SIGTERM (kill, a service manager) and
// SIGINT (Ctrl-C) end the console alike: no key is taken from then on, the client library is asked
// for the shutdown, as its own handler of SIGINT does, and the node unregisters on its way out.
// The default action of the first two ends the process at once, and the master goes on listing a
// node that is gone. A signal ignored at start (nohup) stays so.
void end_console_on_signals(const std::vector<int>& signals)
{
  for (size_t i = 0; i < signals.size(); ++i)
  {
    struct sigaction action;
    if (sigaction(signals[i], NULL, &action) != 0 || action.sa_handler == SIG_IGN)
      continue;
    memset(&action, 0, sizeof action);
    action.sa_handler = ending_signal_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signals[i], &action, NULL);
  }
}

// Before the client library starts: the bounded exit's notice and its handler, and the signals that
// end the console and that the client library leaves alone.
void prepare_ending()
{
  // In the C locale, as no one has set another yet: 1.5, not 1,5.
  const int length = snprintf(bounded_exit_notice.text, sizeof bounded_exit_notice.text,
                              "telvaro: the ROS master did not take this console's unregistration within %g s; "
                              "it may list the console until it is restarted\n",
                              leave_graph_ms / 1000.0);
  bounded_exit_notice.length =
      length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof bounded_exit_notice.text - 1);
  signal(SIGALRM, exit_without_the_master);
  end_console_on_signals(std::vector<int>{ SIGHUP, SIGTERM });
}

// Every write of the console's own to stdout ends here, handed whether it went out and the errno it
// left. The standard output's reader has closed it (a pipe into head, a closed viewer): nothing the
// console prints is seen any more, so it ends rather than go on publishing keys unseen. The client
// library ignores SIGPIPE, so the failed write says it, with EPIPE. Any other error (a log file on
// a full disk) loses the line, and the console goes on.
void stdout_written(bool written, int error)
{
  if (written || error != EPIPE || end_requested)
    return;
  ROS_WARN("standard output is gone (its reader has closed it): the console ends");
  end_console();
}

// -- The key poll

// A key that is no character (an arrow, Home, Delete, F5, a mouse report) comes as an escape
// sequence: ESC [ ... and a final byte from @ to ~ (CSI), ESC O and a byte (SS3), ESC and one other
// byte (Alt and a key), or the 8-bit CSI byte 0x9B. The whole sequence is one key, and no mode key:
// the digits and the letters a-d inside it must not switch modes. A terminal writes a sequence at
// once, but over a slow link its rest may come a pass later, so what is under way is kept between
// polls.
class escape_sequence_reader
{
public:
  // A sequence ends after this many bytes, or once its next byte has not come for this long: a
  // lone ESC typed a second before a 3 leaves the 3 a mode key.
  static const int max_length = 32;
  static const int timeout_ms = 500;

  escape_sequence_reader() : part(no_escape), length(0)
  {
  }

  bool under_way() const
  {
    return part != no_escape;
  }

  // Takes the byte into the sequence if it belongs to one: one it starts, or the one under way,
  // which it may end. A byte that can't go on with a sequence ends it and is a key of its own (no
  // mode key: digits and a-d always can). Returns whether the byte was taken.
  bool absorbs(unsigned char byte, bool eight_bit_csi)
  {
    if (part != no_escape && length >= max_length)
      part = no_escape;
    switch (part)
    {
      case no_escape:
        if (byte == 0x1B)
          part = after_esc;
        else if (byte == 0x9B && eight_bit_csi)
          part = control_sequence;
        else
          return false;
        length = 0;
        break;
      case after_esc:
        // SS3 is taken as CSI: some terminals put parameters after it too (ESC O 1 ; 5 P). ESC ESC
        // is Alt and a sequence (rxvt's Alt-Up is ESC ESC [ A): the second ESC goes on.
        part = byte == '[' || byte == 'O' ? control_sequence : byte == 0x1B ? after_esc : no_escape;
        break;
      case control_sequence:
        // Parameters and intermediates (0x20-0x3F) go on, a final byte ends it, anything else
        // ends it without belonging to it.
        if (byte >= 0x40 && byte <= 0x7E)
          part = no_escape;
        else if (byte < 0x20 || byte > 0x3F)
        {
          part = no_escape;
          return absorbs(byte, eight_bit_csi);
        }
        break;
    }
    ++length;
    last_byte = std::chrono::steady_clock::now();
    return true;
  }

  // Ends a sequence whose next byte is overdue.
  void end_if_overdue()
  {
    const std::chrono::steady_clock::duration quiet = std::chrono::steady_clock::now() - last_byte;
    if (part != no_escape && std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count() > timeout_ms)
      part = no_escape;
  }

private:
  enum parts
  {
    no_escape,
    after_esc,
    control_sequence
  };
  parts part;
  int length;
  std::chrono::steady_clock::time_point last_byte;
};


// The terminal's attributes and stdin's file status flags as the operator's programs left them,
// taken before one read.
struct stdin_settings
{
  struct termios attrs;
  bool is_terminal;
  int flags;
};

// Line editing and echo off and stdin non-blocking, for the length of one read; ISIG stays on so
// that Ctrl-C still reaches the signal handler, and TCSANOW keeps what is waiting for this read.
// A pipe or a file has no attributes: only its flags change.
stdin_settings stdin_set_for_one_read()
{
  stdin_settings saved = stdin_settings();
  saved.is_terminal = tcgetattr(STDIN_FILENO, &saved.attrs) == 0;
  if (saved.is_terminal)
  {
    struct termios raw_attrs = saved.attrs;
    raw_attrs.c_lflag &= ~(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw_attrs);
  }
  saved.flags = fcntl(STDIN_FILENO, F_GETFL, 0);
  fcntl(STDIN_FILENO, F_SETFL, saved.flags | O_NONBLOCK);
  return saved;
}

void stdin_set_back(const stdin_settings& saved)
{
  if (saved.is_terminal)
    tcsetattr(STDIN_FILENO, TCSANOW, &saved.attrs);
  fcntl(STDIN_FILENO, F_SETFL, saved.flags);
}

// 0x9B is CSI only where the terminal's input is not UTF-8; in UTF-8 it is inside characters.
bool is_eight_bit_csi_terminal(const stdin_settings& settings)
{
#ifdef IUTF8
  return settings.is_terminal && !(settings.attrs.c_iflag & IUTF8);
#else
  return settings.is_terminal;
#endif
}

// One key from stdin, without waiting: its byte, or 0 for an escape sequence (no mode key).
// Nothing waiting reads as end of input, stored as the byte 0xFF (no mode key either).
char read_key(escape_sequence_reader& escape, bool eight_bit_csi)
{
  int got = getchar();
  // An escape sequence is taken whole in one pass, as far as it has come: it is this pass's key.
  // The byte after it that is no part of it is the next pass's.
  bool took_escape = false;
  while (got != EOF && escape.absorbs(static_cast<unsigned char>(got), eight_bit_csi))
  {
    took_escape = true;
    got = escape.under_way() ? getchar() : EOF;
  }
  // stdio keeps end of file once seen and would never read again: a second writer of a named pipe,
  // or a terminal with MIN 0 (where an empty read returns 0 bytes), would lose every later key.
  if (got == EOF)
    clearerr(stdin);
  else if (took_escape)
    ungetc(got, stdin);
  if (!took_escape)
    escape.end_if_overdue();
  return took_escape ? '\0' : static_cast<char>(got);
}

bool is_mode_key(char key)
{
  return (key >= '0' && key <= '9') || (key >= 'a' && key <= 'd');
}

// After a key that reached nobody, says once that a subscriber has connected.
void say_if_keys_reach_a_subscriber_again(bool& key_lost)
{
  if (!key_lost || mode_pub.getNumSubscribers() == 0)
    return;
  ROS_WARN("a subscriber of %s has connected: keys reach it from now on", mode_pub.getTopic().c_str());
  key_lost = false;
}

// The echo and the prompt again, then the key on the mode channel, and a notice if it reached no
// subscriber. A key whose echo found stdout's reader gone is not published.
void echo_and_publish(char key, bool& key_lost)
{
  const bool echoed = printf("You entered mode %c:\r\n", key) >= 0 && puts("\nPlease enter your comment:") != EOF;
  stdout_written(echoed, errno);
  if (end_requested)
    return;
  mode.data = static_cast<unsigned char>(key);
  mode_pub.publish(mode);
  if (mode_pub.getNumSubscribers() != 0)
    return;
  ROS_WARN("key %c reached no subscriber of %s and is lost: the topic keeps nothing for a node that "
           "subscribes later",
           key, mode_pub.getTopic().c_str());
  key_lost = true;
}

// Takes at most one key from stdin without waiting. Line editing and echo are off only for the
// length of the read, so the operator's terminal is untouched between polls.
void kbhit()
{
  // What the poll keeps from one call to the next: the escape sequence under way, and whether a
  // key went to nobody, so that the first subscriber after it is said.
  static escape_sequence_reader escape;
  static bool key_lost = false;
  if (end_requested)
    return;
  const stdin_settings saved = stdin_set_for_one_read();
  const char key = read_key(escape, is_eight_bit_csi_terminal(saved));
  stdin_set_back(saved);
  say_if_keys_reach_a_subscriber_again(key_lost);
  if (is_mode_key(key) && !end_requested)
    echo_and_publish(key, key_lost);
}

// Prints every pose estimate of the localiser as x, y and heading in degrees. Its members go in the
// reverse order of their making: the subscriber first, which ends the subscription, then the node
// handle.
class map_show
{
public:
  map_show() : received(0)
  {
    sub = nh.subscribe("amcl_pose", pose_queue_size, &map_show::map_callback, this);
    const bool written = puts("kaishi\r") != EOF;
    stdout_written(written, errno);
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
    const bool written = std::cout.good();
    stdout_written(written, errno);
    // A failed stream writes nothing more until cleared: the lines after a full disk that has been
    // freed, or a log truncated under it, are written again.
    if (!written)
      std::cout.clear();
  }

  // For the pose watch: the subscription, and the poses taken so far (counted, as a count is all
  // the watch needs to see that poses arrive, and costs nothing on the pose path).
  const ros::Subscriber& subscription() const
  {
    return sub;
  }
  unsigned long received;

private:
  ros::NodeHandle nh;
  ros::Subscriber sub;
};

// -- The notices about the graph
//
// Said on stderr, through the node's logger (so also on /rosout), what stdout can't show: poses
// that never came or stopped, a master that stopped answering or was restarted. Each notice is said
// once when its state changes, never once a pass. All of it is at Warn: rosconsole prints Info on
// stdout, which holds the console's own bytes alone. The watches run on the loop's thread, once a
// pass, and nothing of them waits.

// Poses that never came within the bound, or stopped for longer, and poses that arrive after that.
class pose_watch
{
public:
  // Poses further apart than this are taken as stopped (the manual page says why 5 s).
  static const int pose_bound_s = 5;

  explicit pose_watch(const map_show& monitor)
    : poses(monitor)
    , topic(monitor.subscription().getTopic())
    , seen(0)
    , state(waiting)
    , last_pose(ros::SteadyTime::now())
  {
  }

  void pass(const ros::SteadyTime& now)
  {
    if (poses.received != seen)
      return arrived(now);
    const double age = (now - last_pose).toSec();
    if (age <= pose_bound_s || state == none_said || state == stale_said)
      return;
    if (state == waiting)
    {
      ROS_WARN("no pose on %s in the %d s since start; %s", topic.c_str(), pose_bound_s, connected().c_str());
      state = none_said;
    }
    else
    {
      ROS_WARN("the last pose on %s is %d s old; %s", topic.c_str(), static_cast<int>(age), connected().c_str());
      state = stale_said;
    }
  }

private:
  enum states { waiting, none_said, flowing, stale_said };

  void arrived(const ros::SteadyTime& now)
  {
    seen = poses.received;
    last_pose = now;
    if (state == none_said)
      ROS_WARN("poses arrive on %s", topic.c_str());
    else if (state == stale_said)
      ROS_WARN("poses arrive on %s again", topic.c_str());
    state = flowing;
  }

  std::string connected() const
  {
    const unsigned publishers = poses.subscription().getNumPublishers();
    std::ostringstream said;
    if (publishers == 0)
      said << "no publisher is connected";
    else
      said << publishers << (publishers == 1 ? " publisher is" : " publishers are") << " connected";
    return said.str();
  }

  const map_show& poses;
  const std::string topic;
  unsigned long seen;
  states state;
  ros::SteadyTime last_pose;
};

// An address resolved once, now, as a number: the client library has just reached the master
// under this name, xmlrpcpp's client would resolve a name again on every connect, and a name
// lookup on the pass could wait seconds for a name server. IPv4 unless ROS_IPV6 is on, as the
// client library connects: a name such as localhost may give ::1 first, where a master that
// listens on IPv4 takes no connection.
std::string numeric_address(const std::string& host)
{
  const char* ipv6 = getenv("ROS_IPV6");
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = ipv6 != NULL && strcmp(ipv6, "on") == 0 ? AF_INET6 : AF_INET;
  if (hints.ai_family == AF_INET6)
    hints.ai_flags = AI_V4MAPPED;
  struct addrinfo* found = NULL;
  char number[NI_MAXHOST] = "";
  if (getaddrinfo(host.c_str(), NULL, &hints, &found) != 0 || found == NULL ||
      getnameinfo(found->ai_addr, found->ai_addrlen, number, sizeof number, NULL, 0, NI_NUMERICHOST) != 0)
    number[0] = '\0';
  if (found != NULL)
    freeaddrinfo(found);
  // Unresolved, the client's own lookup is the only way left.
  return number[0] != '\0' ? std::string(number) : host;
}

// The host and port of the node's own API, as the client library gives them to the master.
std::string own_api_host()
{
  std::string host;
  uint32_t port = 0;
  ros::network::splitURI(ros::XMLRPCManager::instance()->getServerURI(), host, port);
  return host;
}

int own_api_port()
{
  return ros::XMLRPCManager::instance()->getServerPort();
}

// One XML-RPC call made in steps, one a pass, through xmlrpcpp's non-blocking client: a peer that
// takes the connection and never answers holds up nothing.
class stepwise_call
{
public:
  stepwise_call() : calling(NULL)
  {
  }

  ~stepwise_call()
  {
    end();
  }

  // Sends the call; false when it can't be.
  bool start(XmlRpc::XmlRpcClient& to, const char* method, const XmlRpc::XmlRpcValue& params)
  {
    end();
    calling = &to;
    if (!to.executeNonBlock(method, params))
      return false;
    dispatch.addSource(&to, XmlRpc::XmlRpcDispatch::WritableEvent | XmlRpc::XmlRpcDispatch::Exception);
    return true;
  }

  // One step, without waiting; true once the answer is complete, in `answer`.
  bool answered(XmlRpc::XmlRpcValue& answer)
  {
    dispatch.work(0.0);
    return calling->executeCheckDone(answer);
  }

  // One connection a call: an idle connection that the other end has closed meanwhile would cost
  // the next call a retry.
  void end()
  {
    if (calling == NULL)
      return;
    dispatch.removeSource(calling);
    calling->close();
    calling = NULL;
  }

private:
  XmlRpc::XmlRpcDispatch dispatch;
  XmlRpc::XmlRpcClient* calling;  // the client of the call under way, or NULL
};

// A master that stops answering, answers again, or was restarted. It is asked one step a pass, so
// that a master that takes connections but never answers holds up no key.
//
// A restarted master knows nothing of the console, and the client library registers only at
// start-up. The watch registers the console's topics with it again, so that nodes that start
// afterwards find it; connections already made go on.
class master_watch
{
public:
  master_watch(const std::string& mode_topic, const std::string& pose_topic)
    : master_uri(ros::master::getURI())
    , node_name(ros::this_node::getName())
    , own_uri(ros::XMLRPCManager::instance()->getServerURI())
    // As the client library registered them at start-up, in this order.
    , registrations{ { mode_topic, ros::message_traits::datatype<std_msgs::Char>(), "registerPublisher" },
                     { "/rosout", "rosgraph_msgs/Log", "registerPublisher" },
                     { pose_topic, ros::message_traits::datatype<geometry_msgs::PoseWithCovarianceStamped>(),
                       "registerSubscriber" } }
    , master(numeric_address(ros::master::getHost()).c_str(), ros::master::getPort(), "/")
    , node(numeric_address(own_api_host()).c_str(), own_api_port(), "/")
    , master_state(knows_us)
    , step(idle)
    , registering(0)
    , next_check(ros::SteadyTime::now() + ros::WallDuration(check_interval_s))
  {
  }

  // One step of the call under way, or the next check when it is due.
  void pass(const ros::SteadyTime& now)
  {
    if (step == idle)
    {
      if (now >= next_check)
        begin_check(now);
      return;
    }
    XmlRpc::XmlRpcValue answer;
    if (under_way.answered(answer))
      answered(answer);
    else if ((now - check_began).toSec() > check_timeout_s)
      checked(silent);
  }

private:
  // What a check finds: the master knows the console, does not answer, has another node under its
  // name, or was a new one, with which the console has registered again.
  enum outcomes { knows_us, silent, name_taken, rejoined };
  // A check asks the master for the node's address. A master that does not know it is asked to
  // take the console's topics again, one call after the other, and the publishers of poses it
  // names are handed to the client library through the node's own API, as a master does.
  enum steps { idle, looking_up_node, registering_topic, telling_of_publishers };
  struct registration
  {
    std::string topic;
    std::string type;
    const char* method;
  };
  // The master is asked once a second; an answer not complete within 5 s counts as none.
  static const int check_interval_s = 1;
  static const int check_timeout_s = 5;

  void begin_check(const ros::SteadyTime& now)
  {
    check_began = now;
    XmlRpc::XmlRpcValue params;
    params[0] = node_name;
    params[1] = node_name;
    call(looking_up_node, master, "lookupNode", params);
  }

  // Starts a call, to the master or to the node's own API; its answer comes in a later pass.
  void call(steps next, XmlRpc::XmlRpcClient& to, const char* method, const XmlRpc::XmlRpcValue& params)
  {
    step = next;
    if (!under_way.start(to, method, params))
      checked(silent);
  }

  // The answer to the call under way: [code, status message, value] as the master's API gives it.
  // An answer of any other shape is no answer.
  void answered(const XmlRpc::XmlRpcValue& answer)
  {
    under_way.end();
    const bool well_formed = answer.getType() == XmlRpc::XmlRpcValue::TypeArray && answer.size() == 3 &&
                             answer[0].getType() == XmlRpc::XmlRpcValue::TypeInt;
    if (!well_formed)
      return checked(silent);
    const int code = answer[0];
    const XmlRpc::XmlRpcValue& value = answer[2];
    if (step == looking_up_node)
      return looked_up(code, value);
    if (code != 1)
      return checked(silent);
    if (step == registering_topic)
      return registered(value);
    register_topic(registering + 1);
  }

  void looked_up(int code, const XmlRpc::XmlRpcValue& value)
  {
    if (code != 1)  // no such node: a new master, where nobody holds the name
      return register_topic(0);
    if (value.getType() != XmlRpc::XmlRpcValue::TypeString)
      return checked(silent);
    checked(static_cast<const std::string&>(value) == own_uri ? knows_us : name_taken);
  }

  // The registration of one of the console's topics with a new master, or, past the last, the
  // rejoin.
  void register_topic(size_t index)
  {
    if (index == registrations.size())
      return checked(rejoined);
    registering = index;
    XmlRpc::XmlRpcValue params;
    params[0] = node_name;
    params[1] = registrations[index].topic;
    params[2] = registrations[index].type;
    params[3] = own_uri;
    call(registering_topic, master, registrations[index].method, params);
  }

  // A registration taken. The publishers that the new master knows of a topic the console takes:
  // one that registered before the console did is told of by nobody else. An empty list would drop
  // the connections made before the restart; a list that names publishers replaces them, as the
  // master's own updates do.
  void registered(const XmlRpc::XmlRpcValue& value)
  {
    const registration& done = registrations[registering];
    if (strcmp(done.method, "registerSubscriber") != 0 || value.getType() != XmlRpc::XmlRpcValue::TypeArray ||
        value.size() == 0)
      return register_topic(registering + 1);
    XmlRpc::XmlRpcValue params;
    params[0] = node_name;
    params[1] = done.topic;
    params[2] = value;
    call(telling_of_publishers, node, "publisherUpdate", params);
  }

  void checked(outcomes outcome)
  {
    under_way.end();
    step = idle;
    next_check = ros::SteadyTime::now() + ros::WallDuration(check_interval_s);
    // Once rejoined, the master knows the console: its next answer is no news.
    const outcomes state = outcome == rejoined ? knows_us : outcome;
    if (outcome != rejoined && state == master_state)
      return;
    master_state = state;
    say(outcome);
  }

  void say(outcomes outcome) const
  {
    switch (outcome)
    {
      case silent:
        ROS_WARN("the ROS master at %s does not answer: nodes that start now can't find this console, "
                 "connections already made go on",
                 master_uri.c_str());
        break;
      case name_taken:
        ROS_WARN("the ROS master at %s answers as a new master, where another node holds the name %s: this "
                 "console does not take it back; nodes that start now can't find it",
                 master_uri.c_str(), node_name.c_str());
        break;
      case rejoined:
        ROS_WARN("the ROS master at %s answers as a new master: this console registered with it again and has "
                 "rejoined",
                 master_uri.c_str());
        break;
      case knows_us:
        ROS_WARN("the ROS master at %s answers again", master_uri.c_str());
        break;
    }
  }

  const std::string master_uri;
  const std::string node_name;
  const std::string own_uri;
  const std::vector<registration> registrations;
  XmlRpc::XmlRpcClient master;
  XmlRpc::XmlRpcClient node;
  stepwise_call under_way;  // ended before the clients it calls through
  outcomes master_state;    // what the last check found, a rejoin as knows_us
  steps step;
  size_t registering;  // the registration under way, or the last one taken
  ros::SteadyTime check_began;
  ros::SteadyTime next_check;
};

// Once a pass, after the key poll.
void watch_graph(pose_watch& poses, master_watch& master)
{
  const ros::SteadyTime now = ros::SteadyTime::now();
  poses.pass(now);
  master.pass(now);
}


// xmlrpcpp writes its errors to stdout, amid the console's lines: a master gone in the middle of
// a call ("Error in XmlRpcClient::writeRequest: write error (Connection refused).") would be
// printed as if it were the console's. The console's notices say what matters of the master;
// the library's own words go to the debug log, on stderr when it is enabled.
class xmlrpc_errors_to_debug_log : public XmlRpc::XmlRpcErrorHandler
{
public:
  virtual void error(const char* message)
  {
    ROS_DEBUG_NAMED("xmlrpc", "%s", message);
  }
};

// Before the client library starts, so that the handler outlives the client library's shutdown at
// exit, the last that may report an error.
void send_xmlrpc_errors_to_the_debug_log()
{
  static xmlrpc_errors_to_debug_log xmlrpc_errors;
  XmlRpc::XmlRpcErrorHandler::setErrorHandler(&xmlrpc_errors);
}

// -- Start-up and the control loop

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
  const std::string::size_type max_port_digits = 5;
  if (rest.find_first_not_of(host_chars) != colon || port.empty() || port.size() > max_port_digits ||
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

// Whether the console can start: 0, or its exit status, with the reason on stderr, when it can't.
// Nothing has been contacted then.
int refused_start(int argc, char** argv)
{
  if (!open_closed_standard_descriptors())
  {
    fprintf(stderr, "telvaro: a standard descriptor is closed and /dev/null can't take its place: %s\n",
            strerror(errno));
    return 1;
  }
  return master_uri_is_well_formed(argc, argv) ? 0 : 2;
}

// roscpp subscribes to this parameter at the master on the first log record. When that record is
// our own shutdown warning, because a newer console took the name, the subscription goes out under
// our old address and the master shuts the newer console down as well. Subscribing as soon as the
// name is ours (an advertisement has waited for the master) keeps the shutdown path silent towards
// the master.
void take_the_log_setting_while_the_name_is_ours()
{
  bool rosout_disable_topics_generation = false;
  ros::param::getCached("/rosout_disable_topics_generation", rosout_disable_topics_generation);
}

int main(int argc, char** argv)
{
  const int refused = refused_start(argc, argv);
  if (refused != 0)
    return refused;
  prepare_ending();
  send_xmlrpc_errors_to_the_debug_log();
  ros::init(argc, argv, "telvaro");
  ros::NodeHandle nh;
  // The node has started: the client library's own SIGINT handler is in place now, and this one
  // does what it does, and more.
  end_console_on_signals(std::vector<int>{ SIGINT });

  mode_pub = nh.advertise<std_msgs::Char>("mode_change", mode_queue_size);
  take_the_log_setting_while_the_name_is_ours();

  ros::Rate loop_rate(loop_rate_hz);
  map_show pose_monitor;
  const bool prompted = puts("Please enter your comment:") != EOF;
  stdout_written(prompted, errno);
  pose_watch poses(pose_monitor);
  master_watch master(mode_pub.getTopic(), pose_monitor.subscription().getTopic());

  // Once a signal has come, the passes go on without keys until the client library has left the
  // graph (within the bound that the signal set). What stdio still holds (an echo, on a pipe) goes
  // out in each of them: the bounded exit may come before the loop ends, and flushes nothing.
  while (nh.ok())
  {
    ros::spinOnce();
    kbhit();
    if (!end_requested)
      watch_graph(poses, master);
    else
      fflush(stdout);
    loop_rate.sleep();
  }
  // And what the last pass printed: the bounded exit may still come, from here to the process's end.
  fflush(stdout);
  return 0;
}
