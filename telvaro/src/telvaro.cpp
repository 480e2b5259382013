// telvaro: operator console. Mode keys typed on the terminal go out on mode_change;
// every pose estimate from the localiser on amcl_pose is printed as one line.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <iostream>

#include <geometry_msgs/PoseWithCovarianceStamped.h>
#include <ros/ros.h>
#include <std_msgs/Char.h>
#include <tf/transform_datatypes.h>

// The one message reused for every key, and its publisher; both live for the whole process.
std_msgs::Char mode;
ros::Publisher mode_pub;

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

  // Nothing waiting reads as end of input (stored as the byte 0xFF, no mode key).
  const int got = getchar();
  // stdio keeps end of file once seen and would never read again: a second writer of a named pipe,
  // or a terminal with MIN 0 (where an empty read returns 0 bytes), would lose every later key.
  if (got == EOF)
    clearerr(stdin);
  const char key = static_cast<char>(got);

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
  }
}

// Prints every pose estimate of the localiser as x, y and heading in degrees.
class map_show
{
public:
  map_show()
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

private:
  ros::NodeHandle nh;
  ros::Subscriber sub;
};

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

int main(int argc, char** argv)
{
  if (!open_closed_standard_descriptors())
  {
    fprintf(stderr, "telvaro: a standard descriptor is closed and /dev/null can't take its place: %s\n",
            strerror(errno));
    return 1;
  }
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

  while (nh.ok())
  {
    ros::spinOnce();
    kbhit();
    loop_rate.sleep();
  }
  return 0;
}
