// baseline: the least a roscpp node can spend on the console's job, for the benchmarks. It joins
// the graph as the console does (mode_change advertised, the same cached parameter, the same
// subscription to amcl_pose with queue 50 and default transport hints) and runs the same 10 Hz
// spinOnce loop, but its callback only reads one field: no line, no flush, no key poll.

#include <geometry_msgs/PoseWithCovarianceStamped.h>
#include <ros/ros.h>
#include <std_msgs/Char.h>

// Written by every callback so that the compiler can't drop the read of the message.
volatile double last_x = 0.0;

void pose_callback(const geometry_msgs::PoseWithCovarianceStamped::ConstPtr& msg)
{
  last_x = msg->pose.pose.position.x;
}

int main(int argc, char** argv)
{
  ros::init(argc, argv, "telvaro_baseline");
  ros::NodeHandle nh;
  ros::Publisher mode_pub = nh.advertise<std_msgs::Char>("mode_change", 10);
  bool rosout_disable_topics_generation = false;
  ros::param::getCached("/rosout_disable_topics_generation", rosout_disable_topics_generation);

  ros::Rate loop_rate(10.0);
  ros::NodeHandle monitor_nh;
  ros::Subscriber sub = monitor_nh.subscribe("amcl_pose", 50, pose_callback);

  while (nh.ok())
  {
    ros::spinOnce();
    loop_rate.sleep();
  }
  return 0;
}
