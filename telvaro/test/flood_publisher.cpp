// Test peer: publishes pose estimates on amcl_pose as fast as roscpp can send them.
// Usage: flood_publisher SECONDS [RATE]. Waits (at most 20 s) for a subscriber, then floods for
// SECONDS with position.x = 0, 1, 2, ..., flat out or at RATE messages a second, and prints
// "sent N" with the number of messages handed to roscpp.
#include <cstdio>
#include <cstdlib>

#include <geometry_msgs/PoseWithCovarianceStamped.h>
#include <ros/ros.h>

int main(int argc, char** argv)
{
  ros::init(argc, argv, "flood_publisher", ros::init_options::AnonymousName);
  if (argc < 2)
  {
    fprintf(stderr, "usage: flood_publisher SECONDS [RATE]\n");
    return 2;
  }
  const double seconds = atof(argv[1]);
  const double rate = argc > 2 ? atof(argv[2]) : 0.0;
  ros::NodeHandle nh;
  ros::Publisher pub = nh.advertise<geometry_msgs::PoseWithCovarianceStamped>("amcl_pose", 100);

  const ros::WallTime give_up = ros::WallTime::now() + ros::WallDuration(20.0);
  while (ros::ok() && pub.getNumSubscribers() == 0 && ros::WallTime::now() < give_up)
    ros::WallDuration(0.01).sleep();
  if (pub.getNumSubscribers() == 0)
  {
    fprintf(stderr, "flood_publisher: no subscriber\n");
    return 1;
  }
  printf("flooding\n");
  fflush(stdout);

  geometry_msgs::PoseWithCovarianceStamped msg;
  msg.header.frame_id = "map";
  msg.pose.pose.orientation.w = 1.0;
  unsigned long sent = 0;
  const ros::WallTime start = ros::WallTime::now();
  const ros::WallTime end = start + ros::WallDuration(seconds);
  while (ros::ok() && ros::WallTime::now() < end)
  {
    if (rate > 0)
    {
      const ros::WallTime due = start + ros::WallDuration(sent / rate);
      const ros::WallTime now = ros::WallTime::now();
      if (now < due)
        (due - now).sleep();
    }
    msg.pose.pose.position.x = static_cast<double>(sent);
    pub.publish(msg);
    ++sent;
  }
  // Let the newest messages leave the outgoing queue before the connection closes.
  ros::WallDuration(1.0).sleep();
  printf("sent %lu\n", sent);
  return 0;
}
