// pose_source: publishes pose estimates on amcl_pose at a fixed rate, as evenly as a native node
// can, or flat out with RATE_HZ 0; for the fault tests and the benchmarks. Position x carries the
// sequence number plus FIRST_X (0, 1, 2, ... by default) so that a reader of the console's lines
// can tell which messages were printed.
//
// Usage: pose_source RATE_HZ COUNT [SUBSCRIBERS [FIRST_X]]
// It waits until SUBSCRIBERS (default 1) are connected, prints "connected", then waits for a line
// on stdin (so the caller can take its baseline readings), publishes, and prints
// "done T_FIRST T_LAST" with CLOCK_MONOTONIC seconds of the first and the last publication.

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <geometry_msgs/PoseWithCovarianceStamped.h>
#include <ros/ros.h>

static double monotonic_seconds(const struct timespec& t)
{
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int main(int argc, char** argv)
{
  ros::init(argc, argv, "pose_source", ros::init_options::AnonymousName);
  if (argc < 3)
  {
    fprintf(stderr, "usage: pose_source RATE_HZ COUNT [SUBSCRIBERS [FIRST_X]]\n");
    return 2;
  }
  const double rate = atof(argv[1]);
  const long count = atol(argv[2]);
  const unsigned subscribers = argc > 3 ? static_cast<unsigned>(atoi(argv[3])) : 1u;
  const double first_x = argc > 4 ? atof(argv[4]) : 0.0;
  if (rate < 0.0 || count <= 0)
  {
    fprintf(stderr, "pose_source: RATE_HZ must be 0 or more, COUNT positive\n");
    return 2;
  }

  ros::NodeHandle nh;
  // At a fixed rate the queue is deep enough that the publisher never drops: what the consumer
  // keeps is the consumer's matter. Flat out it is short, so that the link carries fresh poses
  // without a pause instead of working off a backlog of seconds.
  const uint32_t queue = rate > 0.0 ? 100000 : 100;
  ros::Publisher pub = nh.advertise<geometry_msgs::PoseWithCovarianceStamped>("amcl_pose", queue);

  ros::WallTime give_up = ros::WallTime::now() + ros::WallDuration(30.0);
  while (ros::ok() && pub.getNumSubscribers() < subscribers)
  {
    if (ros::WallTime::now() > give_up)
    {
      fprintf(stderr, "pose_source: no subscriber within 30 s\n");
      return 1;
    }
    ros::WallDuration(0.01).sleep();
  }
  printf("connected\n");
  fflush(stdout);
  char line[64];
  if (!fgets(line, sizeof line, stdin))
    return 1;

  geometry_msgs::PoseWithCovarianceStamped msg;
  msg.header.frame_id = "map";
  msg.pose.pose.orientation.w = 1.0;

  // Absolute deadlines: a late wake-up is made up by the next ones, so the mean rate holds.
  const long period_ns = rate > 0.0 ? static_cast<long>(1e9 / rate) : 0;
  struct timespec next, first, last;
  clock_gettime(CLOCK_MONOTONIC, &next);
  first = next;
  last = next;
  for (long seq = 0; seq < count && ros::ok(); ++seq)
  {
    if (period_ns > 0)
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    msg.header.seq = static_cast<uint32_t>(seq);
    msg.pose.pose.position.x = first_x + static_cast<double>(seq);
    pub.publish(msg);
    // Flat out, this loop would take the links' queue lock again at once, and on a loaded machine
    // the network thread that empties it could wait for seconds: the consoles would get nothing.
    if (period_ns == 0)
      sched_yield();
    clock_gettime(CLOCK_MONOTONIC, &last);
    if (seq == 0)
      first = last;
    next.tv_nsec += period_ns;
    while (next.tv_nsec >= 1000000000L)
    {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
  }
  // Let the transport threads hand the last messages to the sockets before the node goes.
  ros::WallDuration(0.5).sleep();
  printf("done %.6f %.6f\n", monotonic_seconds(first), monotonic_seconds(last));
  fflush(stdout);
  return 0;
}
